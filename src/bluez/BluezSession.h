#pragma once

// The state of one start of the BlueZ backend; only BluezHost's sources include this.

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bluez/BluezHost.h"
#include "bluez/GattDatabase.h"
#include "bluez/GattSettle.h"

namespace mirelo::bluez {

// One link the tool holds, by the connection id the backend gave it.
struct BluezHost::Link {
    Link(uint32_t id, std::string devicePath, BleAddress address, const BluezHostSettings& s)
        : id(id),
          devicePath(std::move(devicePath)),
          address(address),
          settle(s.gattQuietMs, s.gattMaxWaitMs) {}

    uint32_t id;
    std::string devicePath;
    BleAddress address;
    // Answers on their way are dropped when the tool cancels: they carry the generation they
    // were asked in.
    uint64_t generation = 0;

    // Database discovery: asked for by the tool, then settling, then reported.
    bool discoverWanted = false;
    bool rereadAsked = false;
    GattSettle settle;
    std::optional<GattDatabase> database;  // as reported to the tool
    bool staleHandled = false;
    // The database reported keeps services of the device's previous link unchanged, under a
    // cache policy that keeps the database of this paired device: bluetoothd served those
    // from its cache without reading their characteristics again.
    bool mayBeCached = false;
    bool mtuLogged = false;
    uint32_t securityRefusals = 0;  // in a row
    // The reason of the link's end, as bluetoothd 5.83 and later tell it.
    uint16_t disconnectReason = 0x13;

    std::set<std::string> notifying;                 // characteristics we asked to notify
    std::map<std::string, uint16_t> awaitNotifying;  // characteristic -> CCCD handle to confirm
    std::map<std::string, int> readsOutstanding;     // characteristic -> reads on their way
    std::map<std::string, std::vector<std::vector<uint8_t>>> heldValues;  // during those reads

    bool pairing = false;        // the tool's Pair is under way
    bool daemonPairing = false;  // bluetoothd pairs by itself (the agent was asked)
    bool paired = false;         // as last seen: a change to true is a bonding
};

// An agent request that waits for the tool's answer (a Just Works confirmation).
struct AgentRequest {
    std::string devicePath;
    sdbus::Result<> result;
};

struct BluezHost::Session {
    std::unique_ptr<sdbus::IConnection> connection;
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies;  // by object path
    std::unique_ptr<sdbus::IObject> agent;
    std::vector<sdbus::Slot> matches;
    ObjectTree objects;  // bluetoothd's objects as last heard

    HostReportSink sink;
    std::deque<std::function<void()>> reports;             // handed out after the messages
    std::multimap<uint64_t, std::function<void()>> later;  // due time -> task

    bool scanWanted = false;        // the tool scans
    bool scanReported = false;      // the tool was told that the scan runs
    bool discovering = false;       // the adapter's Discovering property
    bool connectDiscovery = false;  // discovery started to find a device to connect to

    struct PendingConnect {
        BleAddress address;
        uint64_t attempt = 0;
        std::string devicePath;      // where Connect went; empty while not asked
        bool heldElsewhere = false;  // waits for another client's link to the device to end
    };
    std::optional<PendingConnect> pendingConnect;
    uint64_t connectAttempts = 0;
    std::map<uint32_t, std::unique_ptr<Link>> links;
    uint32_t nextConnectionId = 1;

    std::optional<AgentRequest> agentRequest;

    GattCache cache = GattCache::Always;
    // The devices the tool had a link to that has ended, with the services of the database it
    // then used: a later link may be served bluetoothd's cached copy of them.
    std::map<std::string, std::vector<ServiceRecord>> endedLinks;
};

}  // namespace mirelo::bluez

namespace mirelo::bluez {

// The record is kept until the window hands it back; it is handed out after the pending
// messages have been handled, never from inside their handling.
template <class R>
void BluezHost::Report(HostMessageType type, R record) {
    if (!m_session) return;
    m_session->reports.push_back([this, type, record = std::move(record)]() mutable {
        const R* contents = m_outstanding.Hold(std::move(record));
        const HostReportSink sink = m_session->sink;  // the window may replace it meanwhile
        if (sink) sink(static_cast<uint32_t>(type), contents);
    });
}

}  // namespace mirelo::bluez

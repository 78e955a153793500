#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PeerLoop.h"
#include "PeerSignals.h"
#include "sim/AttributeTable.h"
#include "sim/DevicePort.h"
#include "sim/FleetFile.h"

namespace mirelo::bluezmock {

// One device of a fleet file served to the mock: the radio side that the simulated host
// plays for it otherwise (links, encryption, CCCDs, the order of what it sends), with no link
// latency. Whatever the device sends while it answers goes out after the answer, and
// everything it sends goes out in order.
class PeerDevice : public sim::DevicePort {
public:
    using StatusReply = std::function<void(uint16_t status)>;
    using ReadReply = std::function<void(uint16_t status, const std::vector<uint8_t>& value)>;

    PeerDevice(PeerLoop& loop, PeerSignals& signals, sim::FleetDevice device);

    const sim::PeripheralConfig& Config() const { return m_config; }
    const std::string& AddressText() const { return m_addressText; }
    bool Powered() const { return m_powered; }
    // Runs `task` the next time the device advertises again after a restart.
    void WhenPowered(std::function<void()> task) { m_whenPowered.push_back(std::move(task)); }

    // A link comes up (encrypted at once for a device that is already paired); answers the
    // database with its handles.
    const std::vector<ServiceRecord>& Connect(bool encrypted);
    // The central ends the link.
    void Disconnect();
    // The bonding finished: the link is encrypted from now on.
    void Encrypt();

    void Read(uint16_t valueHandle, ReadReply reply);
    void Write(uint16_t valueHandle, std::vector<uint8_t> value, StatusReply reply);
    // A value longer than one write request can carry, sent as prepared writes and an execute.
    // The device models take no prepared writes: the first one is refused with 0x06 (request
    // not supported).
    void WriteLong(uint16_t valueHandle, const std::vector<uint8_t>& value, StatusReply reply);
    // Writes `value` to the attribute at `cccdHandle`, which the central takes for a CCCD: a
    // handle that is no CCCD is refused (0x03 when it holds another attribute, 0x01 when none).
    void Configure(uint16_t cccdHandle, uint16_t value, StatusReply reply);

    bool Notify(const sim::CharRef& ch, std::vector<uint8_t> value) override;
    void Disconnect(uint8_t reason) override;
    void Restart(uint32_t downtimeMs, bool advertiseAgain = true) override;
    void After(uint32_t delayMs, std::function<void()> task) override;
    void RequestConnParamUpdate(uint16_t, uint16_t, uint16_t, uint16_t) override {}
    bool Connected() const override { return m_linked; }
    bool Encrypted() const override { return m_linked && m_encrypted; }
    void DumpTransfer(const std::vector<uint8_t>& bytes, const std::string& reportJson) override;

    // Where DumpTransfer writes; empty: nowhere.
    void SetDumpDirectory(std::string directory) { m_dumpDirectory = std::move(directory); }

private:
    // Whether an attribute of the current database has `handle`.
    bool Holds(uint16_t handle) const;
    // The status that refuses access to `ch` on a link that is not encrypted yet, or 0.
    uint16_t SecurityRefusal(const sim::AttributeTable::Characteristic& ch) const;
    // Asks the model; the answer goes out after its extra delay, what the model sent while
    // answering after that.
    void Answer(const std::function<sim::AttResult()>& ask,
                std::function<void(const sim::AttResult&)> reply);
    // Sends `task` after `delayMs`, behind everything sent before.
    void Send(uint64_t delayMs, std::function<void()> task);
    // Ends the link on the device's side; the mock hears of it after what was sent before.
    void EndLink();

    PeerLoop& m_loop;
    PeerSignals& m_signals;
    sim::PeripheralConfig m_config;
    std::unique_ptr<sim::DeviceModel> m_model;
    std::string m_addressText;
    std::string m_dumpDirectory;

    bool m_powered = true;
    uint64_t m_restarts = 0;
    std::vector<std::function<void()>> m_whenPowered;

    bool m_linked = false;
    uint64_t m_link = 0;  // the number of the current or latest link
    bool m_encrypted = false;
    sim::AttributeTable m_table;
    std::map<uint16_t, uint16_t> m_cccdValues;  // by value handle

    int m_answering = 0;
    std::vector<std::function<void()>> m_held;  // sends of the device while it answers
    uint64_t m_lastDue = 0;
};

}  // namespace mirelo::bluezmock

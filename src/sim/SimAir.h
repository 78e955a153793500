#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ble/MireloHost.h"
#include "core/EventLoop.h"
#include "sim/SimAdapter.h"
#include "sim/SimHostSettings.h"
#include "sim/SimRadio.h"
#include "sim/SimWorld.h"

namespace mirelo::sim {

// The simulated adapters of an air and their limits.
struct AirSettings {
    std::vector<std::string> adapters;  // names, e.g. {"sim", "sim-2"}; one host group each
    int linksPerAdapter = 4;            // the most links an adapter holds at once
    int airtimeLinks = 6;               // busy links an adapter carries at the full event rate
};

// One fleet of simulated devices heard by several simulated adapters, each serving any number
// of host stacks, all in one process and on one loop.
//
// Every host hears every advertisement of every powered device. A device holds one link at a
// time, in any host on any adapter, and does not advertise as connectable while linked: a
// connection attempt to it from another host is not answered; it stays pending until the
// device advertises again or the caller cancels it. An adapter holds at most linksPerAdapter
// links over all its hosts; a connection beyond that is refused with a ConnectConfirm of the
// status kStatusConnectionLimitExceeded (0x09), at once when the adapter is full at the
// call, or when the device is heard and another host took the last place meanwhile. The
// adapter's air is shared as SimAdapter describes. Each adapter keeps its own pairing store.
class SimAir {
public:
    // The air's queue runs on this timer of the loop.
    static constexpr uint32_t kTimerId = 0x51D2;

    // Reads the fleet (the fleet file or the built-in fleet, with the speed, dump directory
    // and data directory of `options`) and builds its devices once; nullptr with the reason in
    // `error` for a refused fleet, speed or settings.
    static std::unique_ptr<SimAir> Create(EventLoop& loop, const SimOptions& options,
                                          const AirSettings& settings, std::string& error);
    ~SimAir();
    SimAir(const SimAir&) = delete;
    SimAir& operator=(const SimAir&) = delete;

    // A new host stack on `adapter` over the shared devices, with its own scan, pending
    // connection, links and reports. nullptr for an unknown or unplugged adapter. Every host
    // must be destroyed before the air; its links then end for their devices.
    std::unique_ptr<MireloHost> OpenHost(const std::string& adapter);
    // The adapter is pulled out: every host on it loses its links, reports a HostFailure
    // (SimHost::kFailureAdapterRemoved) and accepts no more calls. Unknown names are ignored.
    void Unplug(const std::string& adapter);
    // Called after an adapter was pulled out, by Unplug or by the fleet's script
    // (unplugAfterMs of the adapter named by unplugAdapter, the first one by default).
    void SetUnplugHandler(std::function<void(const std::string& adapter)> handler) {
        m_onUnplug = std::move(handler);
    }

    // The devices, e.g. for a test's own checks of each device's state.
    const std::vector<std::unique_ptr<SimPeripheral>>& Devices() const {
        return m_world->Devices();
    }

private:
    SimAir() = default;

    SimHostSettings m_hostSettings;
    std::unique_ptr<SimWorld> m_world;
    std::map<std::string, std::unique_ptr<SimAdapter>> m_adapters;
    std::function<void(const std::string&)> m_onUnplug;
};

}  // namespace mirelo::sim

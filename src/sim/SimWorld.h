#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/BleAddress.h"
#include "core/EventLoop.h"
#include "sim/DeliveryQueue.h"
#include "sim/DeviceModel.h"
#include "sim/PeripheralConfig.h"

namespace mirelo::sim {

class SimHost;
class SimPeripheral;

// The simulated devices and everything that outlives any one host stack: the devices' power,
// their timers and restarts, on one delivery queue that the hosts over them share. A device
// holds at most one link, in whichever host made it; every host hears every device.
class SimWorld {
public:
    // The queue runs on the loop's timer `timerId`; devices write their transfers into
    // `dumpDirectory` (nothing when empty).
    SimWorld(EventLoop& loop, uint32_t timerId, std::filesystem::path dumpDirectory);
    ~SimWorld();
    SimWorld(const SimWorld&) = delete;
    SimWorld& operator=(const SimWorld&) = delete;

    // Adds a device; it is powered and advertises from now on, or from its `appearAfterMs`.
    SimPeripheral& AddDevice(PeripheralConfig config, std::unique_ptr<DeviceModel> model);
    const std::vector<std::unique_ptr<SimPeripheral>>& Devices() const { return m_devices; }
    SimPeripheral* Find(const BleAddress& address) const;

    DeliveryQueue& Queue() { return m_queue; }
    const std::filesystem::path& DumpDirectory() const { return m_dumpDirectory; }

    // The hosts that hear the devices; a host is attached for its whole life.
    void Attach(SimHost& host);
    void Detach(SimHost& host);
    const std::vector<SimHost*>& Hosts() const { return m_hosts; }

    // The device restarts: its link drops, it is silent for `downtimeMs`, then advertises again
    // (never with `advertiseAgain` false).
    void Restart(SimPeripheral& device, uint32_t downtimeMs, bool advertiseAgain);
    // The device is carried out of range: it no longer advertises and its link is lost.
    void Leave(SimPeripheral& device);
    // A device may advertise again (powered up, or its link ended): every host tries its
    // pending connection.
    void Advertises();

private:
    DeliveryQueue m_queue;
    std::filesystem::path m_dumpDirectory;
    std::vector<std::unique_ptr<SimPeripheral>> m_devices;
    std::vector<SimHost*> m_hosts;
};

}  // namespace mirelo::sim

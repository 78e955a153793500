/*
 * Owns the simulated devices and the list of hosts that hear them. Devices are held through
 * unique_ptr, so the references that timers capture stay valid as the vector grows. Restart and
 * Leave cut power and drop the link through the host holding it. A per-device restart counter lets
 * only the newest scheduled power-up take effect, and a power-up ends in Advertises.
 */
#include "sim/SimWorld.h"

#include <algorithm>

#include "sim/SimHost.h"
#include "sim/SimPeripheral.h"

namespace mirelo::sim {

SimWorld::SimWorld(EventLoop& loop, uint32_t timerId, std::filesystem::path dumpDirectory)
    : m_queue(loop, timerId), m_dumpDirectory(std::move(dumpDirectory)) {}

SimWorld::~SimWorld() = default;

SimPeripheral& SimWorld::AddDevice(PeripheralConfig config, std::unique_ptr<DeviceModel> model) {
    m_devices.push_back(
        std::make_unique<SimPeripheral>(*this, std::move(config), std::move(model)));
    SimPeripheral& device = *m_devices.back();
    if (const auto appear = device.Config().appearAfterMs) {
        device.m_powered = false;
        m_queue.After(*appear, [this, &device] {
            device.m_powered = true;
            Advertises();
        });
    }
    if (const auto leave = device.Config().leaveAfterMs) {
        m_queue.After(*leave, [this, &device] { Leave(device); });
    }
    // Hosts hear of the device only after its power is set and its timers are scheduled.
    for (SimHost* host : m_hosts) host->DeviceAdded(device);
    return device;
}

SimPeripheral* SimWorld::Find(const BleAddress& address) const {
    const auto found = std::find_if(m_devices.begin(), m_devices.end(), [&](const auto& device) {
        // The first device whose address matches wins; nullptr when none does.
        return SameDevice(device->Config().address, address);
    });
    return found == m_devices.end() ? nullptr : found->get();
}

void SimWorld::Attach(SimHost& host) { m_hosts.push_back(&host); }

void SimWorld::Detach(SimHost& host) {
    m_hosts.erase(std::remove(m_hosts.begin(), m_hosts.end(), &host), m_hosts.end());
}

void SimWorld::Restart(SimPeripheral& device, uint32_t downtimeMs, bool advertiseAgain) {
    // Power goes off before the link drops, so while the host handles the disconnect the device
    // already reads as not advertising.
    device.m_powered = false;
    const uint64_t restart = ++device.m_restarts;
    if (device.m_link) device.m_link->host->DeviceDisconnect(device, SimHost::kReasonRemoteUser);
    if (!advertiseAgain) return;
    m_queue.After(downtimeMs, [this, &device, restart] {
        // A later Restart or Leave has bumped the counter and drops this power-up; two quick
        // restarts numbered 1 and 2 leave only the second to power the device up.
        if (device.m_restarts != restart) return;
        device.m_powered = true;
        Advertises();
    });
}

void SimWorld::Leave(SimPeripheral& device) {
    device.m_powered = false;
    ++device.m_restarts;  // a restart under way does not bring it back
    if (device.m_link) {
        device.m_link->host->DeviceDisconnect(device, SimHost::kReasonSupervisionTimeout);
    }
}

void SimWorld::Advertises() {
    // A try only schedules: no report, and no host opened or closed, while this walks.
    for (SimHost* host : m_hosts) host->TryPendingConnect();
}

}  // namespace mirelo::sim

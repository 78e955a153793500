/*
 * Implements the device port a model uses. Link traffic (notifications, disconnects, parameter
 * requests) goes to the host that holds the current link, and power, restarts and timers go to the
 * world. Without a link, Notify returns false and Disconnect and RequestConnParamUpdate do
 * nothing.
 */
#include "sim/SimPeripheral.h"

#include "core/EventBus.h"
#include "sim/SimHost.h"
#include "sim/SimWorld.h"
#include "sim/TransferDump.h"

namespace mirelo::sim {

SimPeripheral::SimPeripheral(SimWorld& world, PeripheralConfig config,
                             std::unique_ptr<DeviceModel> model)
    : m_world(world), m_config(std::move(config)), m_model(std::move(model)) {
    // Attach runs once the config and model are set, so the model can already use this port there.
    m_model->Attach(*this);
}

bool SimPeripheral::Notify(const CharRef& ch, std::vector<uint8_t> value) {
    return m_link && m_link->host->DeviceNotify(*this, ch, std::move(value));
}

void SimPeripheral::Disconnect(uint8_t reason) {
    if (m_link) m_link->host->DeviceDisconnect(*this, reason);
}

void SimPeripheral::Restart(uint32_t downtimeMs, bool advertiseAgain) {
    m_world.Restart(*this, downtimeMs, advertiseAgain);
}

void SimPeripheral::After(uint32_t delayMs, std::function<void()> task) {
    m_world.Queue().After(delayMs, std::move(task));
}

void SimPeripheral::RequestConnParamUpdate(uint16_t minInterval, uint16_t maxInterval,
                                           uint16_t latency, uint16_t timeout) {
    if (m_link) {
        m_link->host->DeviceRequestConnParams(*this, minInterval, maxInterval, latency, timeout);
    }
}

bool SimPeripheral::Connected() const { return m_link && m_link->state == SimLink::State::Up; }

// Connected requires the Up state, so a Lost link that was encrypted reads as not encrypted.
bool SimPeripheral::Encrypted() const { return Connected() && m_link->encrypted; }

void SimPeripheral::DumpTransfer(const std::vector<uint8_t>& bytes, const std::string& reportJson) {
    const auto& directory = m_world.DumpDirectory();
    if (directory.empty()) return;
    std::string error;
    // A failed write is only logged as a warning; the model is not told.
    if (!TransferDump(directory).Write(m_config.address, bytes, reportJson, error)) {
        PostLog("Simulated radio: " + error, LOG_WARNING);
    }
}

}  // namespace mirelo::sim

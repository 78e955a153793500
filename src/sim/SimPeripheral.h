#pragma once

#include <cstdint>
#include <memory>

#include "sim/DeviceModel.h"
#include "sim/DevicePort.h"
#include "sim/PeripheralConfig.h"
#include "sim/SimLink.h"

namespace mirelo::sim {

class SimWorld;

// One device of the simulated world: its radio side (address, advertising, power, the link)
// and its model. It is the port through which the model reaches the radio: the world for its
// power and timers, the host of its current link for what goes over the link.
class SimPeripheral : public DevicePort {
public:
    SimPeripheral(SimWorld& world, PeripheralConfig config, std::unique_ptr<DeviceModel> model);

    const PeripheralConfig& Config() const { return m_config; }
    DeviceModel& Model() { return *m_model; }
    // Powered and without a link.
    bool Advertising() const { return m_powered && !m_link; }

    bool Notify(const CharRef& ch, std::vector<uint8_t> value) override;
    void Disconnect(uint8_t reason) override;
    void Restart(uint32_t downtimeMs, bool advertiseAgain = true) override;
    void After(uint32_t delayMs, std::function<void()> task) override;
    void RequestConnParamUpdate(uint16_t minInterval, uint16_t maxInterval, uint16_t latency,
                                uint16_t timeout) override;
    bool Connected() const override;
    bool Encrypted() const override;
    void DumpTransfer(const std::vector<uint8_t>& bytes, const std::string& reportJson) override;

private:
    friend class SimHost;
    friend class SimWorld;

    SimWorld& m_world;
    PeripheralConfig m_config;
    std::unique_ptr<DeviceModel> m_model;
    std::shared_ptr<SimLink> m_link;  // while a link is up, in the host that made it
    bool m_powered = true;
    uint64_t m_restarts = 0;  // a power-up belongs to the latest restart only
};

}  // namespace mirelo::sim

#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/BleAddress.h"
#include "sim/DeviceModel.h"

namespace mirelo::sim {

// A sensor that offers neither update method: an Environmental Sensing service with a
// temperature it notifies every second while the peer has switched notifications on, a
// Battery service and a Device Information service. Nothing of it is writable. Its fault
// knobs slow every answer down and lose the link a while after each connection.
class PlainSensorDevice : public DeviceModel {
public:
    struct Faults {
        uint32_t slowResponsesMs = 0;             // every answer this much later
        std::optional<uint32_t> dropLinkAfterMs;  // the link is lost this long after connecting
    };

    struct Settings {
        uint8_t batteryLevel = 100;  // percent
        std::string serialNumber;    // the address's twelve hex digits by default
        Faults faults;
    };

    // Reads `batteryLevel` and the `faults` object (`slowResponsesMs`, `dropLinkAfterMs`).
    static bool ParseSettings(const nlohmann::json& entry, const BleAddress& address,
                              Settings& settings, std::string& error);

    explicit PlainSensorDevice(Settings settings);

    std::vector<ServiceLayout> Services() const override;
    void OnConnected() override;
    void OnDisconnected() override;
    AttResult OnRead(const CharRef& ch) override;
    AttResult OnWrite(const CharRef& ch, const std::vector<uint8_t>& value) override;
    void OnConfigured(const CharRef& ch, uint16_t value) override;

private:
    std::vector<uint8_t> ReadValue(const CharRef& ch) const;
    void NotifyTemperatureLater(uint64_t series);

    Settings m_settings;
    uint64_t m_connections = 0;
    uint64_t m_notifications = 0;  // the series of temperature notifications that runs
};

}  // namespace mirelo::sim

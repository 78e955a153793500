/*
 * Simulates a temperature sensor with battery and device-information services. ParseSettings fills
 * the settings from a fleet entry. The device answers reads from fixed values and refuses every
 * write. Two counters, m_connections and m_notifications, tag delayed tasks so that a task from an
 * older link or notification series does nothing once a newer one has started.
 */
#include "sim/PlainSensorDevice.h"

#include "core/ByteWriter.h"
#include "sim/FleetFields.h"
#include "sim/SimUuids.h"

namespace mirelo::sim {

namespace {

// Period between temperature notifications while they are switched on.
constexpr uint32_t kNotifyPeriodMs = 1000;
// Reads return 2150 in little-endian order: 0x0866 becomes the bytes 0x66 0x08.
constexpr int16_t kTemperatureHundredths = 2150;  // 21.50 degrees Celsius
// Reason passed to Disconnect when the dropLinkAfterMs fault fires.
constexpr uint8_t kReasonLinkLost = 0x08;
// ATT status every write receives.
constexpr uint16_t kAttWriteNotPermitted = 0x03;
// Upper bound on both fault durations: 600000 ms is ten minutes.
constexpr uint32_t kLongestFaultMs = 600000;

// Used to pick out notification configuration in OnConfigured and as the target of Notify.
const CharRef kTemperatureRef{BleUuid::From16(kEnvironmentalSensingService),
                              BleUuid::From16(kTemperature)};

CharacteristicLayout Characteristic(uint16_t uuid, uint8_t properties = PROP_READ,
                                    bool hasCccd = false) {
    CharacteristicLayout characteristic;
    characteristic.uuid = BleUuid::From16(uuid);
    characteristic.properties = properties;
    characteristic.hasCccd = hasCccd;
    return characteristic;
}

// Copies the string's bytes, without a terminator.
std::vector<uint8_t> Text(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> TemperatureValue() {
    const auto value = static_cast<uint16_t>(kTemperatureHundredths);
    return ByteWriter().Le16(value).Take();
}

}  // namespace

// Fails with the reason in `error` on an unknown field or an out-of-range number; the serial
// number is always filled first.
bool PlainSensorDevice::ParseSettings(const nlohmann::json& entry, const BleAddress& address,
                                      Settings& settings, std::string& error) {
    settings.serialNumber = AddressToText(address);
    // Each ':' of the address text is erased, leaving the digits alone.
    std::erase(settings.serialNumber, ':');
    FleetFields fields(entry, "", error);
    if (!fields.OnlyKnownDeviceFields({"batteryLevel", "faults"})) return false;
    if (!fields.Number("batteryLevel", settings.batteryLevel, 0, 100)) return false;
    std::optional<FleetFields> faults;
    if (!fields.Object("faults", faults)) return false;
    // With no faults object, both fault knobs keep their defaults: no delay and no dropped link.
    if (!faults) return true;
    // The && chain stops at the first field that fails, leaving its message in `error`.
    return faults->OnlyKnown({"slowResponsesMs", "dropLinkAfterMs"}) &&
           faults->Number("slowResponsesMs", settings.faults.slowResponsesMs, 0, kLongestFaultMs) &&
           faults->NumberOrNull("dropLinkAfterMs", settings.faults.dropLinkAfterMs, 0,
                                kLongestFaultMs);
}

PlainSensorDevice::PlainSensorDevice(Settings settings) : m_settings(std::move(settings)) {}

std::vector<ServiceLayout> PlainSensorDevice::Services() const {
    return {
        ServiceLayout{kTemperatureRef.service,
                      {Characteristic(kTemperature, PROP_READ | PROP_NOTIFY, true)}},
        ServiceLayout{BleUuid::From16(kBatteryService),
                      {Characteristic(kBatteryLevel, PROP_READ | PROP_NOTIFY, true)}},
        ServiceLayout{BleUuid::From16(kDeviceInformationService),
                      {Characteristic(kManufacturerName), Characteristic(kModelNumber),
                       Characteristic(kSerialNumber), Characteristic(kFirmwareRevision)}},
    };
}

void PlainSensorDevice::OnConnected() {
    // Each connection gets its own number, so the drop timer of an earlier link finds a newer
    // number and does nothing.
    const uint64_t connection = ++m_connections;
    if (!m_settings.faults.dropLinkAfterMs) return;
    Port().After(*m_settings.faults.dropLinkAfterMs, [this, connection] {
        // Also checks Connected, so a link that already ended is not disconnected again.
        if (connection == m_connections && Port().Connected()) Port().Disconnect(kReasonLinkLost);
    });
}

// Ending the link also ends the running notification series, because its pending timer then sees a
// newer number.
void PlainSensorDevice::OnDisconnected() { ++m_notifications; }

// Dispatches on value16 alone; every characteristic in Services has a 16-bit UUID.
std::vector<uint8_t> PlainSensorDevice::ReadValue(const CharRef& ch) const {
    switch (ch.characteristic.value16) {
        case kTemperature:
            return TemperatureValue();
        case kBatteryLevel:
            // One byte, the percent from the settings (0 to 100).
            return {m_settings.batteryLevel};
        case kManufacturerName:
            return Text("Mirelo Simulated Devices");
        case kModelNumber:
            return Text("Sensor T1");
        case kSerialNumber:
            return Text(m_settings.serialNumber);
        default:  // the firmware revision
            return Text("1.0.0");
    }
}

AttResult PlainSensorDevice::OnRead(const CharRef& ch) {
    AttResult result;
    result.value = ReadValue(ch);
    // The delay applies to every read, and to refused writes below.
    result.extraDelayMs = m_settings.faults.slowResponsesMs;
    return result;
}

AttResult PlainSensorDevice::OnWrite(const CharRef& /*ch*/, const std::vector<uint8_t>& /*value*/) {
    AttResult result;
    result.status = kAttWriteNotPermitted;
    result.extraDelayMs = m_settings.faults.slowResponsesMs;
    return result;
}

void PlainSensorDevice::OnConfigured(const CharRef& ch, uint16_t value) {
    // Configuration of the battery level is accepted but starts nothing.
    if (!(ch == kTemperatureRef)) return;
    // A new series of notifications; whatever series ran before ends.
    const uint64_t series = ++m_notifications;
    // A zero value only ends the previous series, because the counter was already bumped.
    if (value != 0) NotifyTemperatureLater(series);
}

void PlainSensorDevice::NotifyTemperatureLater(uint64_t series) {
    // Self-rescheduling: each tick checks that its series is still current, and a Notify that
    // returns false ends the chain.
    Port().After(kNotifyPeriodMs, [this, series] {
        if (series != m_notifications) return;
        if (Port().Notify(kTemperatureRef, TemperatureValue())) NotifyTemperatureLater(series);
    });
}

}  // namespace mirelo::sim

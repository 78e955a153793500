/*
 * Builds a keyboard model on top of the bootloader device. While the application runs, Services
 * puts a human interface device service ahead of the inherited services. OnRead answers reads in
 * that service from fixed values and hands reads of any other service to BootloaderDevice.
 */
#include "sim/KeyboardDevice.h"

#include "sim/SimUuids.h"

namespace mirelo::sim {

namespace {

// HID version 1.11, no country code, remote wake-up and normally connectable.
const std::vector<uint8_t> kHidInformationValue{0x11, 0x01, 0x00, 0x02};
// A boot keyboard: eight modifier bits, a reserved byte, six key codes.
const std::vector<uint8_t> kReportMapValue{
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25,
    0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0};
// Length of the zero-filled input report: a modifier byte, a reserved byte and six key codes make
// 1 + 1 + 6 = 8 bytes.
constexpr size_t kInputReportLength = 8;
constexpr uint8_t kReportProtocol = 1;

// Builds a characteristic with a 16-bit UUID; hasCccd adds the configuration descriptor a peer
// writes to switch notifications.
CharacteristicLayout Characteristic(uint16_t uuid, uint8_t properties, bool hasCccd = false) {
    CharacteristicLayout characteristic;
    characteristic.uuid = BleUuid::From16(uuid);
    characteristic.properties = properties;
    characteristic.hasCccd = hasCccd;
    return characteristic;
}

}  // namespace

KeyboardDevice::KeyboardDevice(Settings settings) : BootloaderDevice(std::move(settings)) {}

std::vector<ServiceLayout> KeyboardDevice::Services() const {
    std::vector<ServiceLayout> services = BootloaderDevice::Services();
    // In the bootloader only the inherited services are offered, so the HID service exists only
    // while the application runs.
    if (InBootloader()) return services;
    // The report is the only notifying characteristic, so it alone gets a CCCD, plus a Report
    // Reference descriptor.
    CharacteristicLayout report = Characteristic(kReport, PROP_READ | PROP_NOTIFY, true);
    report.otherDescriptors.push_back(BleUuid::From16(kReportReference));
    // Inserted at begin() so the HID service precedes every inherited service.
    services.insert(
        services.begin(),
        ServiceLayout{
            BleUuid::From16(kHumanInterfaceDeviceService),
            {Characteristic(kHidInformation, PROP_READ), Characteristic(kReportMap, PROP_READ),
             report, Characteristic(kProtocolMode, PROP_READ | PROP_WRITE_NO_RESPONSE),
             Characteristic(kHidControlPoint, PROP_WRITE_NO_RESPONSE)}});
    return services;
}

AttResult KeyboardDevice::OnRead(const CharRef& ch) {
    // Both kind and value16 are checked, so only a 16-bit UUID with the HID value counts as this
    // service.
    if (!(ch.service.kind == BleUuid::KIND_16 &&
          ch.service.value16 == kHumanInterfaceDeviceService)) {
        return BootloaderDevice::OnRead(ch);
    }
    AttResult result;
    switch (ch.characteristic.value16) {
        case kHidInformation:
            result.value = kHidInformationValue;
            break;
        case kReportMap:
            result.value = kReportMapValue;
            break;
        case kProtocolMode:
            result.value = {kReportProtocol};
            break;
        // Also reached for the control point, which has no read property.
        default:  // the input report: no key pressed
            result.value.assign(kInputReportLength, 0);
            break;
    }
    return result;
}

}  // namespace mirelo::sim

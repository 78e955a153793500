#pragma once

#include <cstdint>

namespace mirelo::sim {

// The 16-bit UUIDs of the standard services and characteristics the simple devices offer.
enum : uint16_t {
    kDeviceInformationService = 0x180A,
    kBatteryService = 0x180F,
    kHumanInterfaceDeviceService = 0x1812,
    kEnvironmentalSensingService = 0x181A,

    kBatteryLevel = 0x2A19,
    kModelNumber = 0x2A24,
    kSerialNumber = 0x2A25,
    kFirmwareRevision = 0x2A26,
    kManufacturerName = 0x2A29,
    kHidInformation = 0x2A4A,
    kReportMap = 0x2A4B,
    kHidControlPoint = 0x2A4C,
    kReport = 0x2A4D,
    kProtocolMode = 0x2A4E,
    kTemperature = 0x2A6E,
    kReportReference = 0x2908,
};

}  // namespace mirelo::sim

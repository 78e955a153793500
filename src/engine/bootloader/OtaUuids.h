#pragma once

#include <cstdint>

#include "ble/BleUuid.h"

namespace mirelo {

// The attributes of the over-the-air bootloader profile. Its 128-bit UUIDs differ only in the
// third and fourth bytes of their text form, 0000xxxx-d102-11e1-9b23-00025b00a5a5; the ids
// below are those two bytes.
enum OtaAttribute : uint16_t {
    OTA_BOOTLOADER_SERVICE = 0x1010,
    OTA_VERSION_CHAR = 0x1011,
    OTA_CURRENT_APP_CHAR = 0x1013,
    OTA_DATA_TRANSFER_CHAR = 0x1014,
    OTA_TRANSFER_CONTROL_CHAR = 0x1015,
    OTA_APPLICATION_SERVICE = 0x1016,
    OTA_KEY_REQUEST_CHAR = 0x1017,
    OTA_KEY_BLOCK_REQUEST_CHAR = 0x1018,
};

// The profile UUID of `attribute`, least significant byte first as lookups hold it.
inline BleUuid OtaUuid(OtaAttribute attribute) {
    return BleUuid::From128({0xa5, 0xa5, 0x00, 0x5b, 0x02, 0x00, 0x23, 0x9b, 0xe1, 0x11, 0x02, 0xd1,
                             static_cast<uint8_t>(attribute & 0xFF),
                             static_cast<uint8_t>(attribute >> 8), 0x00, 0x00});
}

// The standard attributes the engine uses besides the profile.
enum : uint16_t {
    GATT_GENERIC_ATTRIBUTE_SERVICE = 0x1801,
    GATT_SERVICE_CHANGED_CHAR = 0x2A05,
    GATT_BATTERY_SERVICE = 0x180F,
    GATT_BATTERY_LEVEL_CHAR = 0x2A19,
};

}  // namespace mirelo

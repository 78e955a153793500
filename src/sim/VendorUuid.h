#pragma once

#include <cstdint>

#include "ble/BleUuid.h"

namespace mirelo::sim {

// The vendor's 128-bit UUIDs differ only in the third and fourth bytes of the text form,
// 0000xxxx-d102-11e1-9b23-00025b00a5a5; this is the one with `id` in place, least significant
// byte first.
inline BleUuid VendorUuid(uint16_t id) {
    return BleUuid::From128({0xa5, 0xa5, 0x00, 0x5b, 0x02, 0x00, 0x23, 0x9b, 0xe1, 0x11, 0x02, 0xd1,
                             static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>(id >> 8), 0x00,
                             0x00});
}

}  // namespace mirelo::sim

#pragma once

#include <cstdint>

#include "sim/VendorUuid.h"

namespace mirelo::sim {

// The over-the-air bootloader profile: its 128-bit UUIDs differ only in their third and fourth
// bytes of the text form, 0000xxxx-d102-11e1-9b23-00025b00a5a5.
struct BootloaderProfile {
    enum : uint16_t {
        kBootloaderService = 0x1010,
        kVersion = 0x1011,
        kCurrentApp = 0x1013,
        kDataTransfer = 0x1014,
        kTransferControl = 0x1015,
        kApplicationService = 0x1016,
        kKeyRequest = 0x1017,
        kKeyBlockRequest = 0x1018,
    };
    enum : uint16_t {
        kBatteryService = 0x180F,
        kBatteryLevel = 0x2A19,
        kGenericAttributeService = 0x1801,
        kServiceChanged = 0x2A05,
    };

    // The profile UUID with `id` in place, least significant byte first.
    static BleUuid Uuid(uint16_t id) { return VendorUuid(id); }
};

}  // namespace mirelo::sim

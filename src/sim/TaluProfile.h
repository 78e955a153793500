#pragma once

#include <cstdint>

#include "sim/VendorUuid.h"

namespace mirelo::sim {

// The vendor command service: the host writes command packets into one characteristic and the
// device answers with notifications of another. Its 128-bit UUIDs differ only in the third and
// fourth bytes of the text form, 0000xxxx-d102-11e1-9b23-00025b00a5a5.
struct TaluProfile {
    enum : uint16_t {
        kService = 0x1100,
        kCommand = 0x1101,   // the host writes packets into its value
        kResponse = 0x1102,  // the device notifies packets through it
        kData = 0x1103,      // a further notifying characteristic the upgrade does not use
    };

    // The service's UUID with `id` in place, least significant byte first.
    static BleUuid Uuid(uint16_t id) { return VendorUuid(id); }
};

}  // namespace mirelo::sim

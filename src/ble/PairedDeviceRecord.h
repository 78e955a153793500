#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/BleAddress.h"

namespace mirelo {

// One entry of the host's paired-device list, in the host's 68-byte layout (array stride 68).
struct PairedDeviceRecord {
    static constexpr size_t kNameBytes = 51;  // at most 50 bytes of UTF-8 and the NUL

    BleAddress address;
    char name[kNameBytes] = {};
    uint8_t reserved1 = 0;
    uint16_t appearance = 0;
    uint8_t reserved2[2] = {0, 0};

    // The name up to its NUL (or the end of the field when the host left none).
    std::string Name() const;
    // Stores `utf8`, cut after the last whole character that fits in 50 bytes.
    void SetName(std::string_view utf8);
};
static_assert(sizeof(PairedDeviceRecord) == 68);
static_assert(offsetof(PairedDeviceRecord, name) == 12);
static_assert(offsetof(PairedDeviceRecord, appearance) == 64);

}  // namespace mirelo

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mirelo {

// A service, characteristic or descriptor UUID in the 20-byte layout of the host's discovery
// records, little-endian.
struct BleUuid {
    enum : uint8_t { KIND_16 = 2, KIND_128 = 16 };

    uint8_t kind = KIND_16;
    uint8_t reserved = 0;
    uint16_t value16 = 0;                // kind 2
    std::array<uint8_t, 16> value128{};  // kind 16; byte 15 is the first byte of the text form

    static BleUuid From16(uint16_t value);
    // `bytes` little-endian, as the host reports them.
    static BleUuid From128(const std::array<uint8_t, 16>& bytes);
};
static_assert(sizeof(BleUuid) == 20);
static_assert(offsetof(BleUuid, value16) == 2);
static_assert(offsetof(BleUuid, value128) == 4);

// The key order of every GATT map: greatest first. A greater kind comes first (128-bit UUIDs
// before 16-bit ones); 16-bit UUIDs by value; 128-bit UUIDs byte by byte from byte 15 down.
// Two UUIDs of the same kind other than 2 and 16 are the same key, and a 16-bit UUID and its
// 128-bit form are different keys.
struct BleUuidOrder {
    bool operator()(const BleUuid& a, const BleUuid& b) const;
};

}  // namespace mirelo

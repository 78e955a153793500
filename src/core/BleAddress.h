#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mirelo {

// The host's 12-byte device address record, little-endian, with the layout the host uses.
struct BleAddress {
    uint8_t type = 0;  // address type
    uint8_t reserved1 = 0;
    uint16_t nap = 0;  // the two most significant address bytes
    uint8_t uap = 0;   // the next address byte
    uint8_t reserved2[3] = {0, 0, 0};
    uint32_t lap = 0;  // the three least significant address bytes, bits 0-23
};
static_assert(sizeof(BleAddress) == 12);
static_assert(offsetof(BleAddress, nap) == 2);
static_assert(offsetof(BleAddress, uap) == 4);
static_assert(offsetof(BleAddress, lap) == 8);

// Same device: lap, uap and nap equal; the type is not compared.
bool SameDevice(const BleAddress& a, const BleAddress& b);

// "%02x:%02x:%02x:%02x:%02x:%02x", most significant byte first.
std::string AddressToText(const BleAddress& address);

// The same format for six bytes given least significant first (byte 5 is shown first).
std::string RawAddressToText(const uint8_t bytes[6]);

}  // namespace mirelo

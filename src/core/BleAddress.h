#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Reads "11:22:33:44:55:66" (six hex pairs in either case, most significant first) into six
// bytes least significant first; nothing when the text has any other form.
std::optional<std::array<uint8_t, 6>> ParseRawAddressText(std::string_view text);

// Reads the same text form into `address` with type 0; false when the text has another form.
bool ParseAddressText(std::string_view text, BleAddress& address);

}  // namespace mirelo

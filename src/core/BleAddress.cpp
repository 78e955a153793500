#include "core/BleAddress.h"

#include <cstdio>

#include "core/HexText.h"

namespace mirelo {

bool SameDevice(const BleAddress& a, const BleAddress& b) {
    return a.lap == b.lap && a.uap == b.uap && a.nap == b.nap;
}

std::string AddressToText(const BleAddress& address) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", (address.nap >> 8) & 0xFF,
                  address.nap & 0xFF, address.uap, (address.lap >> 16) & 0xFF,
                  (address.lap >> 8) & 0xFF, address.lap & 0xFF);
    return text;
}

std::string RawAddressToText(const uint8_t bytes[6]) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[5], bytes[4], bytes[3],
                  bytes[2], bytes[1], bytes[0]);
    return text;
}

std::optional<std::array<uint8_t, 6>> ParseRawAddressText(std::string_view text) {
    constexpr size_t kLength = 17;  // six pairs and five colons
    if (text.size() != kLength) return std::nullopt;
    std::array<uint8_t, 6> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        const size_t at = i * 3;
        const int high = HexDigitValue(text[at]);
        const int low = HexDigitValue(text[at + 1]);
        if (high < 0 || low < 0 || (i + 1 < bytes.size() && text[at + 2] != ':')) {
            return std::nullopt;
        }
        bytes[5 - i] = static_cast<uint8_t>(high << 4 | low);
    }
    return bytes;
}

bool ParseAddressText(std::string_view text, BleAddress& address) {
    const auto bytes = ParseRawAddressText(text);
    if (!bytes) return false;
    const auto& b = *bytes;
    address = BleAddress{};
    address.nap = static_cast<uint16_t>(b[5] << 8 | b[4]);
    address.uap = b[3];
    address.lap = static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[1]) << 8 | b[0];
    return true;
}

}  // namespace mirelo

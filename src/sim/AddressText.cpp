/*
 * Parses a six-pair hex address with colons between the pairs into the nap, uap and lap parts of a
 * BleAddress.
 */
#include "sim/AddressText.h"

#include <array>

#include "core/HexText.h"

namespace mirelo::sim {

bool ParseAddressText(std::string_view text, BleAddress& address) {
    constexpr size_t kLength = 17;  // six pairs and five colons
    if (text.size() != kLength) return false;
    std::array<uint8_t, 6> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        const size_t at = i * 3;
        const int high = HexDigitValue(text[at]);
        const int low = HexDigitValue(text[at + 1]);
        // Pairs sit every three characters; a colon is required after each of the first five
        // pairs, and none follows the last.
        if (high < 0 || low < 0 || (i + 1 < bytes.size() && text[at + 2] != ':')) return false;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    // For example, "00:02:5b:00:a5:a5" gives nap 0x0002, uap 0x5b and lap 0x00a5a5; `address`
    // changes only after every pair has parsed.
    address = BleAddress{};
    address.nap = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    address.uap = bytes[2];
    address.lap =
        static_cast<uint32_t>(bytes[3]) << 16 | static_cast<uint32_t>(bytes[4]) << 8 | bytes[5];
    return true;
}

}  // namespace mirelo::sim

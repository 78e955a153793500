#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace mirelo {

namespace detail {
constexpr std::array<int8_t, 256> MakeHexDigitTable() {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int c = '0'; c <= '9'; ++c) table[static_cast<size_t>(c)] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) {
        table[static_cast<size_t>(c)] = static_cast<int8_t>(c - 'a' + 10);
        table[static_cast<size_t>(c - 'a' + 'A')] = static_cast<int8_t>(c - 'a' + 10);
    }
    return table;
}
inline constexpr std::array<int8_t, 256> kHexDigitTable = MakeHexDigitTable();
}  // namespace detail

// The value of one hex digit, or -1 for any other character. Inline: image lines are parsed
// a character at a time.
inline int HexDigitValue(char c) { return detail::kHexDigitTable[static_cast<unsigned char>(c)]; }

// The number written by the leading hex digits of `text`, reading at most `maxDigits`; 0 when
// the text does not start with one.
uint32_t LeadingHexValue(std::string_view text, size_t maxDigits);

}  // namespace mirelo

/*
 * Parses the text forms of identity values into bytes. The address goes through the shared raw
 * address parser, the trim must be one or two hex digits with an optional 0x prefix, and a root
 * must be exactly 32 hex digits.
 */
#include "imagetool/IdentityText.h"

#include <algorithm>

#include "core/BleAddress.h"
#include "core/ByteWriter.h"
#include "core/HexText.h"

namespace mirelo {

namespace {

bool AllHex(const std::string& text, size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) {
        if (i >= text.size() || HexDigitValue(text[i]) < 0) return false;
    }
    return true;
}

}  // namespace

std::optional<std::array<uint8_t, 6>> IdentityText::ParseAddress(const std::string& text) {
    return ParseRawAddressText(text);
}

std::optional<uint8_t> IdentityText::ParseTrim(const std::string& text) {
    std::string digits = text;
    // The prefix is stripped only when something follows it, so "0x" alone stays as it is and
    // fails the hex check.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] | 0x20) == 'x') digits.erase(0, 2);
    if (digits.empty() || digits.size() > 2 || !AllHex(digits, 0, digits.size())) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(LeadingHexValue(digits, 2));
}

std::optional<std::array<uint8_t, 16>> IdentityText::ParseRoot(const std::string& text) {
    if (text.size() != 32 || !AllHex(text, 0, 32)) return std::nullopt;
    ByteWriter words;
    for (size_t word = 0; word < 8; ++word) {
        // The text is read in four-digit groups at offsets 4*word, word 0 first, each taken as one
        // 16-bit value for Le16.
        words.Le16(
            static_cast<uint16_t>(LeadingHexValue(std::string_view(text).substr(4 * word), 4)));
    }
    std::array<uint8_t, 16> bytes{};
    std::copy_n(words.Bytes().begin(), bytes.size(), bytes.begin());
    return bytes;
}

}  // namespace mirelo

/*
 * Checks, parses and generates the hex text of the 128-bit key box, reading digits through
 * HexDigitValue and LeadingHexValue.
 */
#include "app/KeyBoxText.h"

#include <algorithm>
#include <string_view>

#include "core/HexText.h"
#include "core/TextFormat.h"

namespace mirelo {

namespace {

constexpr size_t kKeyDigits = 32;

bool AllHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return HexDigitValue(c) >= 0; });
}

bool HasPrefix(std::string_view text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

}  // namespace

bool IsValidKeyText(const std::string& text) {
    // Only a bare "0x" or "0X" passes here, as a key still being typed; other short texts are
    // checked below.
    if (text.size() <= 2 && HasPrefix(text)) return true;
    // With the prefix the text may hold up to 34 characters: "0x" and 32 digits.
    if (HasPrefix(text)) return text.size() <= kKeyDigits + 2 && AllHex(text.substr(2));
    return text.size() <= kKeyDigits && AllHex(text);
}

std::array<uint8_t, 16> KeyBytesFromText(const std::string& text) {
    std::array<uint8_t, 16> key{};
    // Stops after 16 bytes or at the end of the text, so a short text leaves the remaining bytes
    // at zero.
    for (size_t i = 0; i < key.size() && 2 * i < text.size(); ++i) {
        key[i] = static_cast<uint8_t>(LeadingHexValue(std::string_view(text).substr(2 * i, 2), 2));
    }
    return key;
}

std::string GenerateKeyText(const std::function<int()>& draw) {
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Only the low 8 bits of each draw are used, and %02x pads them (5 gives "05"), so every
        // key is exactly 32 digits.
        text += Format("%02x", static_cast<unsigned>(draw() & 0xFF));
    }
    return text;
}

}  // namespace mirelo

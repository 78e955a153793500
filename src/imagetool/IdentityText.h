#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace mirelo {

// The identity values as an operator types them, in the forms the status log shows.
class IdentityText {
public:
    // "11:22:33:44:55:66", most significant byte first -> six bytes least significant first.
    static std::optional<std::array<uint8_t, 6>> ParseAddress(const std::string& text);
    // One hex byte, "1F" or "0x1F".
    static std::optional<uint8_t> ParseTrim(const std::string& text);
    // 32 hex digits, four per 16-bit word, word 0 first -> 16 bytes, each word least
    // significant byte first.
    static std::optional<std::array<uint8_t, 16>> ParseRoot(const std::string& text);
};

}  // namespace mirelo

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

// The rules of the key box, where the operator types the 128-bit challenge-response key as
// hex digits.

namespace mirelo {

// True for a text the key box keeps: empty; one hex digit; "0x", "0X" or two hex digits; a
// 0x prefix followed by at most 32 hex digits; or at most 32 hex digits.
bool IsValidKeyText(const std::string& text);

// The 16 key bytes of a key box text: byte i from characters 2i and 2i+1 read as hex, a pair
// giving its leading hex digits only (0 when none) and positions past the end counting as 0.
std::array<uint8_t, 16> KeyBytesFromText(const std::string& text);

// 32 lowercase hex digits: the low byte of each of 16 numbers drawn from `draw`, in order.
std::string GenerateKeyText(const std::function<int()>& draw);

}  // namespace mirelo

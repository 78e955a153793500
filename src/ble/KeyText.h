#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace mirelo {

// The eight 16-bit words of a key as 32 hex digits, "%04x" each, word 0 first.
std::string KeyToText(std::span<const uint16_t, 8> words);

}  // namespace mirelo

#include "ble/KeyText.h"

#include <cstdio>

namespace mirelo {

std::string KeyToText(std::span<const uint16_t, 8> words) {
    std::string text;
    for (uint16_t word : words) {
        char digits[5];
        std::snprintf(digits, sizeof digits, "%04x", word);
        text += digits;
    }
    return text;
}

}  // namespace mirelo

/*
 * Appends each word as four zero-padded hex digits; 0xAB becomes "00ab".
 */
#include "ble/KeyText.h"

#include "core/TextFormat.h"

namespace mirelo {

std::string KeyToText(std::span<const uint16_t, 8> words) {
    std::string text;
    for (uint16_t word : words) text += Format("%04x", word);
    return text;
}

}  // namespace mirelo

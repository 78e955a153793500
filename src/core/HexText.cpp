/*
 * Reads a hex prefix of bounded length.
 */
#include "core/HexText.h"

namespace mirelo {

uint32_t LeadingHexValue(std::string_view text, size_t maxDigits) {
    uint32_t value = 0;
    for (size_t i = 0; i < text.size() && i < maxDigits; ++i) {
        const int d = HexDigitValue(text[i]);
        // Stops at the first non-hex character: "1a;" gives 0x1a.
        if (d < 0) break;
        value = value * 16 + static_cast<uint32_t>(d);
    }
    return value;
}

}  // namespace mirelo

#include "image/XuvRecord.h"

#include <limits>

#include "core/HexText.h"

namespace mirelo {

namespace {

// White space as the C locale's isspace() sees it.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void SkipSpace(std::string_view s, size_t& i) {
    while (i < s.size() && IsSpace(s[i])) ++i;
}

// A %x conversion into an unsigned int: white space, sign, 0x prefix, digits. Out-of-range
// numbers saturate as the C library's conversion does before narrowing.
bool ScanHex(std::string_view s, size_t& i, uint32_t& out) {
    SkipSpace(s, i);
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] | 0x20) == 'x' &&
        HexDigitValue(s[i + 2]) >= 0) {
        i += 2;
    }
    uint64_t value = 0;
    bool any = false, overflow = false;
    for (; i < s.size(); ++i) {
        const int d = HexDigitValue(s[i]);
        if (d < 0) break;
        any = true;
        if (value > (std::numeric_limits<uint64_t>::max() >> 4)) overflow = true;
        value = (value << 4) | static_cast<uint64_t>(d);
    }
    if (!any) return false;
    if (overflow) value = std::numeric_limits<uint64_t>::max();
    if (negative) value = 0 - value;
    out = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

bool XuvRecord::Parse(std::string_view line, XuvRecord& record) {
    size_t i = 0;
    SkipSpace(line, i);
    if (i >= line.size() || line[i] != '@') return false;
    ++i;
    uint32_t address = 0, value = 0;
    if (!ScanHex(line, i, address)) return false;
    SkipSpace(line, i);
    if (!ScanHex(line, i, value)) return false;
    record.address = address;
    record.value = static_cast<uint16_t>(value & 0xFFFF);
    return true;
}

}  // namespace mirelo

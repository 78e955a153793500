#pragma once

#include <cstdint>
#include <string_view>

namespace mirelo {

// One record line of an XUV text image: "@<word address> <value>" in hex.
struct XuvRecord {
    uint32_t address = 0;
    uint16_t value = 0;  // the low 16 bits of the value written

    // Parses `line` as the formatted-input pattern " @%x %x" does: optional white space, an at
    // sign, a hex number, optional white space and a hex number, each number with an optional
    // sign and 0x prefix. Anything may follow. False when the line is not a record.
    static bool Parse(std::string_view line, XuvRecord& record);
};

}  // namespace mirelo

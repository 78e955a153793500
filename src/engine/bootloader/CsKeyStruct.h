#pragma once

#include <cstdint>
#include <string>

namespace mirelo {

// What the key database tells about one key of a configuration key block.
struct CsKeyStruct {
    uint16_t id = 0;  // 0: no key
    std::string name;
    uint16_t offset = 0;  // in 16-bit words from the start of the key block
    uint16_t length = 0;  // in 16-bit words
};

}  // namespace mirelo

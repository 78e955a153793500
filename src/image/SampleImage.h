#pragma once

#include <cstdint>
#include <string>

namespace mirelo {

// Synthetic images made here, for trying the tool and for tests: never taken from a device.
class SampleImage {
public:
    // An EEPROM image in XUV text form: a comment header, `words` records, a key section of
    // 48 lines after 2 key blocks of header, identity values from `seed`, valid checksums.
    static std::string Eeprom(uint32_t words, uint32_t seed);
    // A flash image in XUV text form: `words` records of random values at addresses 0 on,
    // without a key section.
    static std::string Flash(uint32_t words, uint32_t seed);
    // `bytes` random bytes.
    static std::string Raw(uint32_t bytes, uint32_t seed);

    static constexpr uint32_t kEepromKeyBlocks = 2;
    static constexpr uint32_t kEepromKeyLines = 48;
    // The smallest EEPROM sample that holds the whole key section.
    static constexpr uint32_t kEepromMinimumWords = kEepromKeyBlocks * 4 + 3 + kEepromKeyLines;
};

}  // namespace mirelo

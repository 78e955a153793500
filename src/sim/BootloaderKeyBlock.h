#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sim/BootloaderSettings.h"
#include "sim/SimKeyDatabase.h"

namespace mirelo::sim {

// A device's configuration key block, laid out from the key database: 16-bit words, word 0
// the key block version, each key at its offset. The identity keys hold the device's own
// values; any other key holds filler that follows from its id.
class BootloaderKeyBlock {
public:
    BootloaderKeyBlock(uint16_t version, const std::vector<SimKey>& layout,
                       const BootloaderIdentity& identity);

    // `count` bytes from word `offset`, each word least significant byte first; nothing when
    // they reach past the end of the block.
    std::optional<std::vector<uint8_t>> Read(uint16_t offset, uint16_t count) const;

    // The identity value (or the version) whose key starts at word `offset`.
    std::optional<BootloaderValue> ValueAt(uint16_t offset) const;

private:
    std::vector<uint16_t> m_words;
    std::vector<std::pair<uint16_t, BootloaderValue>> m_values;  // offset, value
};

}  // namespace mirelo::sim

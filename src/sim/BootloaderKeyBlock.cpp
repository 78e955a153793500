/*
 * Lays out a configuration key block from the key database's key list. Each key's words come from
 * KeyWords, are cut or padded to the key's length and copied to its word offset, and the offsets
 * of identity keys are recorded. Read then serves byte ranges of the block least significant byte
 * first, and ValueAt tells which identity value begins at a given word offset.
 */
#include "sim/BootloaderKeyBlock.h"

#include <algorithm>

#include "core/ByteReader.h"

namespace mirelo::sim {

namespace {

// The words a key holds, and which identity value it is, by the key's name.
std::pair<std::vector<uint16_t>, std::optional<BootloaderValue>> KeyWords(
    const SimKey& key, uint16_t version, const BootloaderIdentity& identity) {
    if (key.name == "keyblock_version") return {{version}, BootloaderValue::KeyBlockVersion};
    if (key.name == "bdaddr") {
        ByteReader address(identity.address);
        std::vector<uint16_t> words;
        for (size_t i = 0; i < 3; ++i) words.push_back(address.Le16());
        return {words, BootloaderValue::Address};
    }
    if (key.name == "crystal_ftrim") return {{identity.crystalTrim}, BootloaderValue::CrystalTrim};
    if (key.name == "identity_root") {
        return {{identity.identityRoot.begin(), identity.identityRoot.end()},
                BootloaderValue::IdentityRoot};
    }
    if (key.name == "encryption_root") {
        return {{identity.encryptionRoot.begin(), identity.encryptionRoot.end()},
                BootloaderValue::EncryptionRoot};
    }
    // A key with any other name gets filler: key id 3 of length 2 yields 0x0300 and 0x0301.
    std::vector<uint16_t> filler(key.length);
    for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<uint16_t>(key.id << 8 | i);
    return {filler, std::nullopt};
}

}  // namespace

BootloaderKeyBlock::BootloaderKeyBlock(uint16_t version, const std::vector<SimKey>& layout,
                                       const BootloaderIdentity& identity)
    : m_words(1) {
    for (const SimKey& key : layout) {
        auto [words, value] = KeyWords(key, version, identity);
        // A key's words are cut or zero-padded to its declared length, so the three address words
        // fill only part of a longer key.
        words.resize(key.length);
        // The block only grows; a later key that overlaps an earlier one overwrites its words.
        m_words.resize(std::max<size_t>(m_words.size(), key.offset + key.length));
        std::copy(words.begin(), words.end(), m_words.begin() + key.offset);
        // Only identity keys are recorded, under the offset that ValueAt matches.
        if (value) m_values.emplace_back(key.offset, *value);
    }
    // Set last, so word 0 holds the version even if the layout placed a key over it.
    m_words[0] = version;
}

std::optional<std::vector<uint8_t>> BootloaderKeyBlock::Read(uint16_t offset,
                                                             uint16_t count) const {
    // Offset counts words and count counts bytes. On words v, 0x1122, 0x3344, 0x5566, offset 2 and
    // count 3 give 0x44, 0x33, 0x66, since first + count = 7 is within 8 bytes.
    const size_t first = 2 * size_t{offset};
    if (first + count > 2 * m_words.size()) return std::nullopt;
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        const uint16_t word = m_words[(first + i) / 2];
        bytes[i] = static_cast<uint8_t>((first + i) % 2 == 0 ? word : word >> 8);
    }
    return bytes;
}

std::optional<BootloaderValue> BootloaderKeyBlock::ValueAt(uint16_t offset) const {
    // Offset 0 always names the version, whatever key the layout puts there; otherwise the first
    // recorded key starting at the offset wins.
    if (offset == 0) return BootloaderValue::KeyBlockVersion;
    for (const auto& [start, value] : m_values) {
        if (start == offset) return value;
    }
    return std::nullopt;
}

}  // namespace mirelo::sim

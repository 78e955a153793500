/*
 * Checks an EEPROM image the bootloader received. It reads the bytes as little-endian words,
 * locates the key section from the header words, verifies both CRC checksums, and compares the
 * identity words in the key section with the device's own. Crc is the checksum used for both sums,
 * and Reversed feeds it each byte bit-reversed.
 */
#include "sim/BootloaderImageCheck.h"

#include <algorithm>
#include <vector>

#include "core/ByteReader.h"

namespace mirelo::sim {

namespace {

// Bit 0 becomes bit 7 and so on: 0x01 becomes 0x80 and 0x06 becomes 0x60.
uint8_t Reversed(uint8_t byte) {
    uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit)
        reversed = static_cast<uint8_t>(reversed << 1 | (byte >> bit & 1));
    return reversed;
}

}  // namespace

uint16_t BootloaderImageCheck::Crc(std::span<const uint8_t> bytes) {
    uint16_t crc = 0;
    for (const uint8_t byte : bytes) {
        // Each byte enters the register's upper half, and eight shift-and-XOR steps then consume
        // it.
        crc ^= static_cast<uint16_t>(Reversed(byte) << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x8005 : crc << 1);
        }
    }
    return crc;
}

BootloaderImageCheck::Result BootloaderImageCheck::Check(std::span<const uint8_t> bytes,
                                                         const BootloaderIdentity& identity) {
    Result result;
    // Fewer than 14 bytes leaves no word 6, and an odd count leaves no whole words; either case
    // returns both flags false.
    if (bytes.size() % 2 != 0 || bytes.size() < 14) return result;
    ByteReader reader(bytes);
    std::vector<uint16_t> words(bytes.size() / 2);
    for (uint16_t& word : words) word = reader.Le16();
    // For example, word 1 = 0x0200 gives N = 2 and a key section starting at word 11; word 5 =
    // 0x0064 gives L = 50, so the section covers words 11 to 60.
    const size_t n = words[1] >> 8;
    const size_t keyStart = 4 * n + 3;
    const size_t keyLength = (words[5] & 0xFF) >> 1;
    // An N of zero, or a key section running past the last word, also leaves both flags false.
    if (n == 0 || keyStart + keyLength > words.size()) return result;

    const auto wordBytes = [&](size_t first, size_t count) {
        return bytes.subspan(2 * first, 2 * count);
    };
    // The first sum covers words 1 to keyStart-1, the header and key blocks; the second covers the
    // key section alone.
    result.checksumsValid = Crc(wordBytes(1, keyStart - 1)) == words[0] &&
                            Crc(wordBytes(keyStart, keyLength)) == words[6];

    // The identity must lie inside the key section, where the key checksum covers it.
    if (4 * n + 48 >= keyStart + keyLength) return result;
    // With N = 2 and L = 50 the last identity word, 56, lies below 61, so the identity is
    // compared; a shorter key section leaves identityPreserved false while checksumsValid stands.
    ByteReader address(identity.address);
    std::vector<uint16_t> expected;
    // The address becomes three words, least significant first, followed by the crystal trim, to
    // line up with words 4N+4 to 4N+7.
    for (size_t i = 0; i < 3; ++i) expected.push_back(address.Le16());
    expected.push_back(identity.crystalTrim);
    bool same = std::equal(expected.begin(), expected.end(), words.begin() + 4 * n + 4);
    same = same && std::equal(identity.identityRoot.begin(), identity.identityRoot.end(),
                              words.begin() + 4 * n + 33);
    same = same && std::equal(identity.encryptionRoot.begin(), identity.encryptionRoot.end(),
                              words.begin() + 4 * n + 41);
    result.identityPreserved = same;
    return result;
}

}  // namespace mirelo::sim

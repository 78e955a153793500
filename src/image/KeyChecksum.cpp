/*
 * Computes the image's CRC-16 from a 256-entry table built at compile time and a byte-reversal
 * table, so each input byte enters bit-reversed. AddByte folds one byte into the running register.
 * OfBytes runs AddByte over a buffer, starting from a fresh register of zero.
 */
#include "image/KeyChecksum.h"

#include <array>

namespace mirelo {

namespace {

constexpr uint16_t kPolynomial = 0x8005;

constexpr std::array<uint16_t, 256> MakeTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ kPolynomial : crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint8_t, 256> MakeReversal() {
    std::array<uint8_t, 256> reversed{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        for (int bit = 0; bit < 8; ++bit) r |= ((i >> bit) & 1u) << (7 - bit);
        reversed[i] = static_cast<uint8_t>(r);
    }
    return reversed;
}

constexpr auto kTable = MakeTable();
constexpr auto kReversed = MakeReversal();

}  // namespace

void KeyChecksum::AddByte(uint8_t byte) {
    // The register's top byte XORed with the reversed input byte picks the table entry, and the
    // register's low byte moves up. For example, register 0 and byte 0x01: kReversed gives 0x80,
    // so the new register is kTable[0x80].
    m_crc = static_cast<uint16_t>((m_crc << 8) ^ kTable[((m_crc >> 8) ^ kReversed[byte]) & 0xFF]);
}

uint16_t KeyChecksum::OfBytes(const uint8_t* bytes, size_t n) {
    KeyChecksum crc;
    for (size_t i = 0; i < n; ++i) crc.AddByte(bytes[i]);
    return crc.Value();
}

}  // namespace mirelo

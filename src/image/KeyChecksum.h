#pragma once

#include <cstddef>
#include <cstdint>

namespace mirelo {

// The CRC-16 of an EEPROM image's header and key section: polynomial 0x8005, initial value 0,
// each byte bit-reversed before it enters a register that shifts towards its most significant
// bit, no final reversal or XOR. Line values are fed least significant byte first.
class KeyChecksum {
public:
    void AddByte(uint8_t byte);
    void AddWord(uint16_t word) {
        AddByte(static_cast<uint8_t>(word & 0xFF));
        AddByte(static_cast<uint8_t>(word >> 8));
    }
    uint16_t Value() const { return m_crc; }

    static uint16_t OfBytes(const uint8_t* bytes, size_t n);

private:
    uint16_t m_crc = 0;
};

}  // namespace mirelo

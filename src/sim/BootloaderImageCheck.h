#pragma once

#include <cstdint>
#include <span>

#include "sim/BootloaderSettings.h"

namespace mirelo::sim {

// The bootloader's check of an EEPROM image it received. Such an image is a row of 16-bit
// words, each arriving least significant byte first. Word 1's upper byte is N, the number of
// key blocks ahead of the key section; word 5's lower byte is twice L, the key section's
// length in words. Word 0 holds the checksum of words 1 to 4N+2, word 6 that of the L words
// of the key section from word 4N+3. The identity sits in the key section: the address in
// words 4N+4 to 4N+6 (least significant word first), the crystal trim in 4N+7, the identity
// root in 4N+33 to 4N+40 and the encryption root in 4N+41 to 4N+48.
class BootloaderImageCheck {
public:
    struct Result {
        bool checksumsValid = false;
        bool identityPreserved = false;
    };

    static Result Check(std::span<const uint8_t> bytes, const BootloaderIdentity& identity);

    // The image checksum of `bytes`: a CRC-16 with polynomial 0x8005 and initial value 0, each
    // byte bit-reversed into a register that shifts towards its most significant bit, the
    // final register taken as it is. A run of words is fed as the bytes that arrived.
    static uint16_t Crc(std::span<const uint8_t> bytes);
};

}  // namespace mirelo::sim

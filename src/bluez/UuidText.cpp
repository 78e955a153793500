/*
 * Converts the 36-character UUID text bluetoothd exports into a BleUuid, shortening UUIDs built on
 * the Bluetooth base to their 16-bit form.
 */
#include "bluez/UuidText.h"

#include <array>
#include <cctype>
#include <charconv>
#include <span>

#include "core/ByteReader.h"

namespace mirelo::bluez {

namespace {

constexpr size_t kTextLength = 36;
// The Bluetooth base UUID 00000000-0000-1000-8000-00805f9b34fb, first text byte first.
constexpr std::array<uint8_t, 16> kBase = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};

}  // namespace

std::optional<BleUuid> ParseUuidText(std::string_view text) {
    if (text.size() != kTextLength) return std::nullopt;
    std::array<uint8_t, 16> bytes{};  // first text byte first
    size_t byte = 0;
    for (size_t i = 0; i < text.size();) {
        // Dashes must sit exactly at offsets 8, 13, 18 and 23; everything else is read two hex
        // digits at a time, which fills all 16 bytes.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
            return std::nullopt;
        }
        std::from_chars(text.data() + i, text.data() + i + 2, bytes[byte++], 16);
        i += 2;
    }
    // A 16-bit UUID is the base with bytes 2 and 3 replaced, so bytes 0-1 must be zero and bytes
    // 4-15 must match; 0000180f-0000-1000-8000-00805f9b34fb gives 0x180F.
    bool base = bytes[0] == 0 && bytes[1] == 0;
    for (size_t i = 4; base && i < bytes.size(); ++i) base = bytes[i] == kBase[i];
    // Bytes 2 and 3 are read big-endian, as the text puts the most significant digit first.
    if (base) return BleUuid::From16(ByteReader(std::span(bytes).subspan(2)).Be16());
    std::array<uint8_t, 16> littleEndian{};
    // The bytes are reversed, so the last text byte comes first.
    for (size_t i = 0; i < bytes.size(); ++i) littleEndian[15 - i] = bytes[i];
    return BleUuid::From128(littleEndian);
}

}  // namespace mirelo::bluez

/*
 * Converts between the host's BleAddress record, six raw address bytes stored least significant
 * first, and the colon-separated hex text form. AddressToText packs the record's fields into six
 * raw bytes with ByteWriter and prints them through RawAddressToText. ParseAddressText reads the
 * text with ParseRawAddressText and unpacks the bytes with ByteReader in the same field order, so
 * text survives a round trip unchanged apart from letter case.
 */
#include "core/BleAddress.h"

#include "core/ByteReader.h"
#include "core/ByteWriter.h"
#include "core/HexText.h"
#include "core/TextFormat.h"

namespace mirelo {

// Two records that differ only in type or reserved bytes count as the same device.
bool SameDevice(const BleAddress& a, const BleAddress& b) {
    return a.lap == b.lap && a.uap == b.uap && a.nap == b.nap;
}

std::string AddressToText(const BleAddress& address) {
    ByteWriter raw;
    // Gives six bytes least significant first: lap 0x445566, uap 0x33, nap 0x1122 become 66 55 44
    // 33 22 11, shown as "11:22:33:44:55:66".
    raw.Le(address.lap, 3).U8(address.uap).Le16(address.nap);
    return RawAddressToText(raw.Bytes().data());
}

std::string RawAddressToText(const uint8_t bytes[6]) {
    return Format("%02x:%02x:%02x:%02x:%02x:%02x", bytes[5], bytes[4], bytes[3], bytes[2], bytes[1],
                  bytes[0]);
}

std::optional<std::array<uint8_t, 6>> ParseRawAddressText(std::string_view text) {
    constexpr size_t kLength = 17;  // six pairs and five colons
    if (text.size() != kLength) return std::nullopt;
    std::array<uint8_t, 6> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        const size_t at = i * 3;
        const int high = HexDigitValue(text[at]);
        const int low = HexDigitValue(text[at + 1]);
        // Pair i starts at offset i*3; a colon is required after every pair except the sixth.
        if (high < 0 || low < 0 || (i + 1 < bytes.size() && text[at + 2] != ':')) {
            return std::nullopt;
        }
        // The text runs most significant first, so its first pair lands in bytes[5].
        bytes[5 - i] = static_cast<uint8_t>(high << 4 | low);
    }
    return bytes;
}

bool ParseAddressText(std::string_view text, BleAddress& address) {
    const auto bytes = ParseRawAddressText(text);
    if (!bytes) return false;
    const auto& b = *bytes;
    // Reset first so type and the reserved bytes are zero, whatever the record held before.
    address = BleAddress{};
    ByteReader reader(b);
    address.lap = reader.Le(3);
    address.uap = reader.U8();
    address.nap = reader.Le16();
    return true;
}

}  // namespace mirelo

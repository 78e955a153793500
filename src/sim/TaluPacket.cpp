/*
 * Converts vendor command packets to and from bytes, with big-endian helpers that the device code
 * also uses to build payloads.
 */
#include "sim/TaluPacket.h"

#include <algorithm>

#include "core/ByteReader.h"

namespace mirelo::sim {

bool TaluPacket::Parse(std::span<const uint8_t> bytes, TaluPacket& packet) {
    if (bytes.size() < 4) return false;
    packet.vendor = static_cast<uint16_t>(ReadBe(bytes.first(2)));
    packet.command = static_cast<uint16_t>(ReadBe(bytes.subspan(2, 2)));
    // Bytes 0x00 0x0A 0x06 0x40 0x01 give vendor 0x000A, command 0x0640 and payload {0x01};
    // exactly four bytes give an empty payload.
    packet.payload.assign(bytes.begin() + 4, bytes.end());
    return true;
}

std::vector<uint8_t> TaluPacket::Bytes() const {
    std::vector<uint8_t> out;
    out.reserve(4 + payload.size());
    AppendBe16(out, vendor);
    AppendBe16(out, command);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void TaluPacket::AppendBe16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void TaluPacket::AppendBe32(std::vector<uint8_t>& out, uint32_t value) {
    AppendBe16(out, static_cast<uint16_t>(value >> 16));
    AppendBe16(out, static_cast<uint16_t>(value));
}

uint32_t TaluPacket::ReadBe(std::span<const uint8_t> bytes) {
    // A longer span keeps only its last four bytes, so 01 02 03 04 05 reads as 0x02030405.
    const auto low = bytes.last(std::min(bytes.size(), sizeof(uint32_t)));
    return ByteReader(low).Be(low.size());
}

}  // namespace mirelo::sim

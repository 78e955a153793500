#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mirelo::sim {

// One packet of the vendor command channel, in either direction: vendor id (2 bytes), command
// id (2 bytes), payload. Multi-byte fields are big-endian.
struct TaluPacket {
    enum : uint16_t {
        VENDOR_ID = 0x000A,
        ACK_FLAG = 0x8000,  // marks the acknowledgement of the command in the lower 15 bits
        VM_UPGRADE_CONNECT = 0x0640,
        VM_UPGRADE_DISCONNECT = 0x0641,
        VM_UPGRADE_CONTROL = 0x0642,  // payload: one upgrade message
        REGISTER_NOTIFICATION = 0x4001,
        EVENT_NOTIFICATION = 0x4003,  // payload: event id, then the event's data
    };
    enum : uint8_t { EVENT_VM_UPGRADE = 0x12 };  // its data is one upgrade message

    uint16_t vendor = VENDOR_ID;
    uint16_t command = 0;
    std::vector<uint8_t> payload;

    // False when `bytes` holds fewer than the four header bytes.
    static bool Parse(std::span<const uint8_t> bytes, TaluPacket& packet);
    std::vector<uint8_t> Bytes() const;

    static void AppendBe16(std::vector<uint8_t>& out, uint16_t value);
    static void AppendBe32(std::vector<uint8_t>& out, uint32_t value);
    // `bytes` (at most four) read as one big-endian number.
    static uint32_t ReadBe(std::span<const uint8_t> bytes);
};

}  // namespace mirelo::sim

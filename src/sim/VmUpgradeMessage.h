#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mirelo::sim {

// One message of the VM upgrade protocol, carried by the command channel: opcode (1 byte),
// payload length (2 bytes, big-endian), payload.
struct VmUpgradeMessage {
    enum : uint8_t {
        START_REQ = 0x01,
        START_CFM = 0x02,       // status, battery level in mV (2)
        DATA_BYTES_REQ = 0x03,  // number of bytes (4), start offset (4)
        DATA = 0x04,            // last-packet flag, image bytes
        SUSPEND_IND = 0x05,
        RESUME_IND = 0x06,
        ABORT_REQ = 0x07,
        ABORT_CFM = 0x08,
        PROGRESS_CFM = 0x0A,
        TRANSFER_COMPLETE_IND = 0x0B,
        TRANSFER_COMPLETE_RES = 0x0C,  // 0: continue
        IN_PROGRESS_IND = 0x0D,
        IN_PROGRESS_RES = 0x0E,  // 0: continue
        COMMIT_REQ = 0x0F,
        COMMIT_RES = 0x10,      // 0: commit
        ERROR_WARN_IND = 0x11,  // code (2)
        COMPLETE_IND = 0x12,
        SYNC_REQ = 0x13,  // sync id (4)
        SYNC_CFM = 0x14,  // resume point, sync id (4), protocol version
        START_DATA_REQ = 0x15,
        IS_VALIDATION_DONE_REQ = 0x16,
        IS_VALIDATION_DONE_CFM = 0x17,  // back-off in ms (2)
        VERSION_CFM = 0x1A,
        VARIANT_CFM = 0x1C,
    };

    uint8_t opcode = 0;
    std::vector<uint8_t> payload;

    // False when `bytes` is shorter than the header or its length field disagrees with the
    // number of bytes that follow it.
    static bool Parse(std::span<const uint8_t> bytes, VmUpgradeMessage& message);
    // The framed message; `declaredLength` replaces the true length in the length field.
    std::vector<uint8_t> Bytes(std::optional<size_t> declaredLength = std::nullopt) const;

    // Whether the protocol defines `opcode` as a message from the device to the host.
    static bool FromDevice(uint8_t opcode);
};

}  // namespace mirelo::sim

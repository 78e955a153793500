/*
 * Converts VM upgrade messages between their framed bytes and an opcode plus payload, and tells
 * which opcodes travel from device to host. Parse checks the big-endian length field against the
 * bytes that follow the three-byte header. Bytes builds that same header and can write a false
 * length into it.
 */
#include "sim/VmUpgradeMessage.h"

#include <algorithm>
#include <array>

#include "sim/TaluPacket.h"

namespace mirelo::sim {

bool VmUpgradeMessage::Parse(std::span<const uint8_t> bytes, VmUpgradeMessage& message) {
    if (bytes.size() < 3) return false;
    // The length field counts only the payload. For example, 03 00 02 AA BB passes because 2
    // equals 5 minus 3, while any extra or missing byte fails. On either failure the message is
    // left unchanged.
    if (TaluPacket::ReadBe(bytes.subspan(1, 2)) != bytes.size() - 3) return false;
    message.opcode = bytes[0];
    message.payload.assign(bytes.begin() + 3, bytes.end());
    return true;
}

std::vector<uint8_t> VmUpgradeMessage::Bytes(std::optional<size_t> declaredLength) const {
    std::vector<uint8_t> out{opcode};
    // The cast cuts the declared length to 16 bits, so a payload or override above 65535 writes
    // only its low bits.
    TaluPacket::AppendBe16(out, static_cast<uint16_t>(declaredLength.value_or(payload.size())));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

bool VmUpgradeMessage::FromDevice(uint8_t opcode) {
    // Only device-to-host opcodes are listed. Host opcodes such as START_REQ or COMMIT_RES are
    // absent here, so they return false.
    static constexpr std::array<uint8_t, 15> kFromDevice = {START_CFM,
                                                            DATA_BYTES_REQ,
                                                            SUSPEND_IND,
                                                            RESUME_IND,
                                                            ABORT_CFM,
                                                            PROGRESS_CFM,
                                                            TRANSFER_COMPLETE_IND,
                                                            IN_PROGRESS_IND,
                                                            COMMIT_REQ,
                                                            ERROR_WARN_IND,
                                                            COMPLETE_IND,
                                                            SYNC_CFM,
                                                            IS_VALIDATION_DONE_CFM,
                                                            VERSION_CFM,
                                                            VARIANT_CFM};
    return std::find(kFromDevice.begin(), kFromDevice.end(), opcode) != kFromDevice.end();
}

}  // namespace mirelo::sim

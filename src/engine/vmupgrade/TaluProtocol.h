#pragma once

#include <array>
#include <cstdint>

// The vendor command channel and the VM upgrade protocol carried in it: identities, command
// ids, upgrade message opcodes, statuses and the engine's states. Multi-byte fields of the
// channel are big-endian.

namespace mirelo {

// GATT identities, little-endian as the host reports them (byte 15 is the first byte of the
// text form). Service 00001100-d102-11e1-9b23-00025b00a5a5; the command characteristic (the
// host writes into it) ends its first group in 01, the response characteristic (the device
// notifies through it) in 02.
constexpr std::array<uint8_t, 16> TaluUuidBytes(uint8_t last) {
    return {0xa5, 0xa5, 0x00, 0x5b, 0x02, 0x00, 0x23, 0x9b,
            0xe1, 0x11, 0x02, 0xd1, last, 0x11, 0x00, 0x00};
}
constexpr std::array<uint8_t, 16> TALU_SERVICE_UUID = TaluUuidBytes(0x00);
constexpr std::array<uint8_t, 16> TALU_COMMAND_UUID = TaluUuidBytes(0x01);
constexpr std::array<uint8_t, 16> TALU_RESPONSE_UUID = TaluUuidBytes(0x02);

// Packet header: vendor id, then the command id.
constexpr uint16_t TALU_VENDOR_ID = 0x000A;
constexpr uint16_t TALU_ACK_FLAG = 0x8000;  // set: acknowledgement of the command in bits 0-14

// Command ids.
enum : uint16_t {
    TALU_CMD_VM_UPGRADE_CONNECT = 0x0640,
    TALU_CMD_VM_UPGRADE_DISCONNECT = 0x0641,
    TALU_CMD_VM_UPGRADE_CONTROL = 0x0642,
    TALU_CMD_REGISTER_NOTIFICATION = 0x4001,
    TALU_CMD_EVENT_NOTIFICATION = 0x4003,
};

// The event whose data is an upgrade message.
constexpr uint8_t TALU_EVENT_VMUP = 0x12;

// Statuses the host sends when it acknowledges an upgrade message.
enum : uint8_t {
    TALU_STATUS_SUCCESS = 0,
    TALU_STATUS_NOT_SUPPORTED = 1,
    TALU_STATUS_INVALID_PARAMETER = 5,
    TALU_STATUS_INCORRECT_STATE = 6,
};

// Upgrade message opcodes.
enum : uint8_t {
    UPGRADE_START_REQ = 0x01,
    UPGRADE_START_CFM = 0x02,
    UPGRADE_DATA_BYTES_REQ = 0x03,
    UPGRADE_DATA = 0x04,
    UPGRADE_SUSPEND_IND = 0x05,
    UPGRADE_RESUME_IND = 0x06,
    UPGRADE_ABORT_REQ = 0x07,
    UPGRADE_ABORT_CFM = 0x08,
    UPGRADE_PROGRESS_CFM = 0x0A,
    UPGRADE_TRANSFER_COMPLETE_IND = 0x0B,
    UPGRADE_TRANSFER_COMPLETE_RES = 0x0C,
    UPGRADE_IN_PROGRESS_IND = 0x0D,
    UPGRADE_IN_PROGRESS_RES = 0x0E,
    UPGRADE_COMMIT_REQ = 0x0F,
    UPGRADE_COMMIT_RES = 0x10,
    UPGRADE_ERROR_WARN_IND = 0x11,
    UPGRADE_COMPLETE_IND = 0x12,
    UPGRADE_SYNC_REQ = 0x13,
    UPGRADE_SYNC_CFM = 0x14,
    UPGRADE_START_DATA_REQ = 0x15,
    UPGRADE_IS_VALIDATION_DONE_REQ = 0x16,
    UPGRADE_IS_VALIDATION_DONE_CFM = 0x17,
    UPGRADE_VERSION_CFM = 0x1A,
    UPGRADE_VARIANT_CFM = 0x1C,
};

constexpr uint32_t VMU_SYNC_ID = 0x12345678;
constexpr uint8_t VMU_PROTOCOL_VERSION = 3;
constexpr uint8_t VMU_RESUME_FROM_START = 0;
constexpr uint8_t VMU_RESUME_AFTER_TRANSFER = 3;
constexpr uint32_t VMU_MAX_DATA_CHUNK = 12;  // image bytes per data packet: 20-byte packets
constexpr uint8_t VMU_ERROR_APP_NOT_READY = 29;
constexpr uint32_t VMU_TIMER_PERIOD_MS = 2000;
// How long an abort waits for the device's confirmation and its disconnect acknowledgement
// before the run ends without them.
constexpr uint32_t VMU_ABORT_TIMEOUT_MS = 10000;

// Engine states; the numbers appear in log texts. 11 and 12 are not used.
enum : int32_t {
    VMU_IDLE = 0,
    VMU_CONFIGURING_NOTIFICATIONS = 1,
    VMU_CONNECTING = 2,
    VMU_REGISTERING = 3,
    VMU_SYNCING = 4,
    VMU_STARTING = 5,
    VMU_WAITING_FOR_DATA_REQUEST = 6,
    VMU_SENDING_DATA = 7,
    VMU_VALIDATION_BACKOFF = 8,
    VMU_VALIDATING = 9,
    VMU_TRANSFER_COMPLETE = 10,
    VMU_WAITING_FOR_RECONNECT = 13,
    VMU_RESUMING = 14,
    VMU_WAITING_FOR_COMMIT = 15,
    VMU_COMMITTING = 16,
    VMU_DISCONNECTING = 17,
    VMU_DISCONNECTED = 18,
    VMU_ABORTING = 19,
    VMU_ABORT_CONFIRMED = 20,
};

}  // namespace mirelo

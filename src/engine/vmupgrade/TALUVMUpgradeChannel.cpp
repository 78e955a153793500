// The vendor command channel: finding the TALU service, switching its notifications on,
// building the packets the host sends, and checking and routing every packet received.

#include <algorithm>
#include <cassert>

#include "ble/BLEInterface.h"
#include "core/ByteReader.h"
#include "core/ByteWriter.h"
#include "core/EventBus.h"
#include "engine/vmupgrade/TALUVMUpgrade.h"

namespace mirelo {

namespace {

// These three identifiers are built once, at static initialisation, and every later lookup of the
// service and its two characteristics compares against them.
const BleUuid kTaluService = BleUuid::From128(TALU_SERVICE_UUID);
const BleUuid kTaluCommand = BleUuid::From128(TALU_COMMAND_UUID);
const BleUuid kTaluResponse = BleUuid::From128(TALU_RESPONSE_UUID);

// Connection parameters once notifications are on: interval 7.5 ms, no slave latency,
// supervision timeout 5 s, event lengths left to the host.
constexpr uint16_t kFastInterval = 6;
constexpr uint16_t kSupervisionTimeout = 500;
constexpr uint16_t kHostDefault = 0xFFFF;

// SendUpgradeMessage asserts against this limit and otherwise cuts a longer payload to its first
// 16 bytes.
constexpr size_t kMaxMessagePayload = 16;
constexpr size_t kMessageHeaderSize = 3;  // opcode, payload length

// A command packet's header (vendor id, command id), with room for a payload of `payloadSize`
// bytes.
ByteWriter CommandPacket(uint16_t command, size_t payloadSize) {
    // The four header bytes are a 16-bit vendor id and a 16-bit command id, both big-endian. For
    // example, a sync request with its 4-byte id becomes 4 + 3 + 4 = 11 bytes.
    ByteWriter packet(4 + payloadSize);
    packet.Be16(TALU_VENDOR_ID).Be16(command);
    return packet;
}

}  // namespace

// The result is stored in m_serviceFound by Start. Every notification and write confirmation is
// then filtered on it.
bool CTALUVMUpgrade::FindTaluService() {
    const BleDevice* device = m_pBLE->SelectedDevice();
    return device && device->FindService(kTaluService, m_taluService);
}

// The handle is looked up in the selected device's database on every call rather than cached, so
// it follows a fresh database after the device reconnects. It is 0 when no device is selected.
uint16_t CTALUVMUpgrade::GetCommandHandle() const {
    const BleDevice* device = m_pBLE->SelectedDevice();
    return device ? device->FindCharacteristicHandle(kTaluService, kTaluCommand, false) : 0;
}

uint16_t CTALUVMUpgrade::GetResponseHandle() const {
    const BleDevice* device = m_pBLE->SelectedDevice();
    return device ? device->FindCharacteristicHandle(kTaluService, kTaluResponse, false) : 0;
}

// This runs only from idle. The device's address is saved here so that Reconnect can find the
// device again after its reboot. If the walk's first step does not start, the state stays idle and
// Start returns false.
bool CTALUVMUpgrade::StartNotificationSetup() {
    if (m_nState != VMU_IDLE) return false;
    if (const BleDevice* device = m_pBLE->SelectedDevice()) m_deviceAddress = device->address;
    m_walk.Restart();
    if (m_walk.Next(*m_pBLE, m_taluService) == CharacteristicWalk::Step::Started) {
        m_nState = VMU_CONFIGURING_NOTIFICATIONS;
        return true;
    }
    Log(LOG_ERROR, "Failed to configure device notifications.");
    return false;
}

void CTALUVMUpgrade::OnWriteConfirm(uint32_t /*type*/, const WriteConfirm& record) {
    // Confirmations of the engine's own packets carry no meaning for it.
    if (m_serviceFound && record.handle == GetCommandHandle()) return;
    // Only successful writes during configuration move the walk on. A failed CCCD write leaves the
    // walk and the state where they are.
    if (m_nState != VMU_CONFIGURING_NOTIFICATIONS || record.status != 0) return;
    // Notifications of every characteristic with a CCCD are switched on, not only those of the
    // response characteristic.
    if (m_walk.Next(*m_pBLE, m_taluService) != CharacteristicWalk::Step::Done) return;

    Log(LOG_STATUS, "Notifications configuration complete.");
    if (const BleDevice* device = m_pBLE->SelectedDevice()) {
        m_pBLE->Host().VornikBleHostUpdateConnectionParams(device->address, kFastInterval,
                                                           kFastInterval, 0, kSupervisionTimeout,
                                                           kHostDefault, kHostDefault);
    }
    // The VM upgrade connect is not sent here. OnTimer sends it once the timer fires in
    // VMU_CONNECTING, a timer period after the notifications are on.
    m_nState = VMU_CONNECTING;
    ArmTimer(VMU_TIMER_PERIOD_MS);
}

void CTALUVMUpgrade::SendCommand(uint16_t command, std::span<const uint8_t> payload) {
    ByteWriter packet = CommandPacket(command, payload.size());
    packet.Append(payload);
    // The command handle is fetched when the packet is queued, so packets go to the current
    // database's handle.
    m_pBLE->QueueValueWrite(GetCommandHandle(), packet.Bytes());
}

void CTALUVMUpgrade::SendVmUpgradeConnect() { SendCommand(TALU_CMD_VM_UPGRADE_CONNECT); }

void CTALUVMUpgrade::SendVmUpgradeDisconnect() { SendCommand(TALU_CMD_VM_UPGRADE_DISCONNECT); }

void CTALUVMUpgrade::SendRegisterNotification() {
    const uint8_t event = TALU_EVENT_VMUP;
    // Registering this event lets upgrade messages also arrive wrapped in event notifications,
    // which OnCharacteristicValue unwraps.
    SendCommand(TALU_CMD_REGISTER_NOTIFICATION, std::span(&event, 1));
}

void CTALUVMUpgrade::SendControlAck(uint8_t status) {
    // The acknowledgement flag ORed into the command id marks this as the host's answer to a
    // device message. The device marks its own answers the same way, and those are routed by the
    // same flag below.
    SendCommand(TALU_ACK_FLAG | TALU_CMD_VM_UPGRADE_CONTROL, std::span(&status, 1));
}

void CTALUVMUpgrade::SendUpgradeMessage(uint8_t opcode, std::span<const uint8_t> payload) {
    assert(payload.size() <= kMaxMessagePayload);
    const auto data = payload.first(std::min(payload.size(), kMaxMessagePayload));
    // Built in place in its command packet: one message goes out for every data packet.
    ByteWriter packet =
        CommandPacket(TALU_CMD_VM_UPGRADE_CONTROL, kMessageHeaderSize + data.size());
    // The message is the opcode (one byte), the payload length (big-endian 16 bits) and the
    // payload, all carried as the payload of a VM upgrade control command.
    packet.U8(opcode).Be16(static_cast<uint16_t>(data.size())).Append(data);
    m_pBLE->QueueValueWrite(GetCommandHandle(), packet.Bytes());
}

// Every notification is read as a vendor id (2 bytes, big-endian), a command id (2 bytes) and a
// payload. Nothing is handled before the TALU service has been found.
void CTALUVMUpgrade::OnCharacteristicValue(uint32_t /*type*/, const ValueNotification& record) {
    if (!m_serviceFound) return;
    if (record.handle != GetResponseHandle()) {
        Log(LOG_ERROR, "Unknown notification from Handle 0x%04X (expected TALU CMD EP)",
            record.handle);
        return;
    }
    ByteReader packet(record.value);
    const uint16_t vendor = packet.Be16();
    // The reader's Ok turns false once a read runs past the packet, so a packet of fewer than two
    // bytes stops here.
    if (!packet.Ok()) {
        Log(LOG_ERROR, "TALU Response too short.");
        return;
    }
    if (vendor != TALU_VENDOR_ID) {
        Log(LOG_ERROR, "Unrecognised TALU Vendor Id 0x%04X", vendor);
        return;
    }
    const uint16_t command = packet.Be16();
    if (!packet.Ok()) {
        Log(LOG_ERROR, "TALU Command is truncated after vendor ID.");
        return;
    }
    const auto payload = packet.Rest();

    switch (command) {
        case TALU_CMD_VM_UPGRADE_CONTROL:
            OnUpgradeMessage(payload);
            break;
        // The first payload byte names the event. A VMUP event carries a whole upgrade message
        // after it, which is handled exactly as a control command's payload.
        case TALU_CMD_EVENT_NOTIFICATION:
            if (payload.empty()) {
                Log(LOG_ERROR, "TALU Event Notification is empty\n");
            } else if (payload[0] == TALU_EVENT_VMUP) {
                Log(LOG_STATUS, "TALU VMUP Event Notification\n");
                OnUpgradeMessage(payload.subspan(1));
            } else {
                Log(LOG_ERROR, "TALU Unsupported Event Notification: event=0x%02X\n", payload[0]);
            }
            break;
        case TALU_ACK_FLAG | TALU_CMD_VM_UPGRADE_CONNECT:
        case TALU_ACK_FLAG | TALU_CMD_VM_UPGRADE_DISCONNECT:
        case TALU_ACK_FLAG | TALU_CMD_VM_UPGRADE_CONTROL:
        case TALU_ACK_FLAG | TALU_CMD_REGISTER_NOTIFICATION:
            OnAcknowledgement(command, payload);
            break;
        default:
            Log(LOG_ERROR, "Unsupported TALU Command Id 0x%04X", command);
            break;
    }
}

// Only the four acknowledged commands routed by OnCharacteristicValue reach this method. The flag
// is masked off so that each one is matched on its plain command id.
void CTALUVMUpgrade::OnAcknowledgement(uint16_t command, std::span<const uint8_t> payload) {
    // Nothing is read past the packet: an acknowledgement without its status is dropped.
    if (payload.empty()) {
        Log(LOG_ERROR, "TALU Acknowledgement without status byte.");
        return;
    }
    const uint8_t status = payload[0];
    switch (command & ~TALU_ACK_FLAG) {
        case TALU_CMD_VM_UPGRADE_CONNECT:
            OnConnectAck(status);
            break;
        case TALU_CMD_VM_UPGRADE_DISCONNECT:
            OnDisconnectAck(status);
            break;
        case TALU_CMD_VM_UPGRADE_CONTROL:
            OnControlAck(status);
            break;
        case TALU_CMD_REGISTER_NOTIFICATION:
            OnRegisterAck(status);
            break;
    }
}

// The declared length must equal the bytes that follow exactly. For example, 3 header bytes plus 6
// bytes with a length of 6 pass a sync confirmation on, while a length of 5 is answered with
// INVALID_PARAMETER. Each handler then checks its own payload size.
void CTALUVMUpgrade::OnUpgradeMessage(std::span<const uint8_t> message) {
    ByteReader fields(message);
    const uint8_t opcode = fields.U8();
    const uint16_t length = fields.Be16();
    if (!fields.Ok() || fields.Remaining() != length) {
        SendControlAck(TALU_STATUS_INVALID_PARAMETER);
        return;
    }
    const auto p = fields.Rest();
    switch (opcode) {
        case UPGRADE_START_CFM:
            OnStartCfm(p);
            break;
        case UPGRADE_DATA_BYTES_REQ:
            OnDataBytesReq(p);
            break;
        case UPGRADE_ABORT_CFM:
            OnAbortCfm();
            break;
        case UPGRADE_TRANSFER_COMPLETE_IND:
            OnTransferCompleteInd();
            break;
        case UPGRADE_COMMIT_REQ:
            OnCommitReq();
            break;
        case UPGRADE_ERROR_WARN_IND:
            OnErrorWarnInd(p);
            break;
        case UPGRADE_COMPLETE_IND:
            OnCompleteInd();
            break;
        case UPGRADE_SYNC_CFM:
            OnSyncCfm(p);
            break;
        case UPGRADE_IS_VALIDATION_DONE_CFM:
            OnIsValidationDoneCfm(p);
            break;
        case UPGRADE_SUSPEND_IND:
        case UPGRADE_RESUME_IND:
        case UPGRADE_PROGRESS_CFM:
        case UPGRADE_IN_PROGRESS_IND:
        case UPGRADE_VERSION_CFM:
        case UPGRADE_VARIANT_CFM:
            OnUnsupportedMessage(opcode);
            break;
        default:
            break;  // no handler: dropped without an answer
    }
}

}  // namespace mirelo

// The vendor command channel: finding the TALU service, switching its notifications on,
// building the packets the host sends, and checking and routing every packet received.

#include <algorithm>
#include <cassert>
#include <iterator>

#include "ble/BLEInterface.h"
#include "core/EventBus.h"
#include "engine/vmupgrade/TALUVMUpgrade.h"

namespace mirelo {

namespace {

const BleUuid kTaluService = BleUuid::From128(TALU_SERVICE_UUID);
const BleUuid kTaluCommand = BleUuid::From128(TALU_COMMAND_UUID);
const BleUuid kTaluResponse = BleUuid::From128(TALU_RESPONSE_UUID);

// Connection parameters once notifications are on: interval 7.5 ms, no slave latency,
// supervision timeout 5 s, event lengths left to the host.
constexpr uint16_t kFastInterval = 6;
constexpr uint16_t kSupervisionTimeout = 500;
constexpr uint16_t kHostDefault = 0xFFFF;

constexpr size_t kHeaderLength = 4;   // vendor id and command id
constexpr size_t kMessageHeader = 3;  // opcode and payload length
constexpr size_t kMaxMessagePayload = 16;

uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

uint16_t CTALUVMUpgrade::FindTaluService() {
    const BleDevice* device = m_pBLE->SelectedDevice();
    return device && device->FindService(kTaluService, m_taluService) ? 3 : 0;
}

uint16_t CTALUVMUpgrade::GetCommandHandle() const {
    const BleDevice* device = m_pBLE->SelectedDevice();
    return device ? device->FindCharacteristicHandle(kTaluService, kTaluCommand, false) : 0;
}

uint16_t CTALUVMUpgrade::GetResponseHandle() const {
    const BleDevice* device = m_pBLE->SelectedDevice();
    return device ? device->FindCharacteristicHandle(kTaluService, kTaluResponse, false) : 0;
}

bool CTALUVMUpgrade::StartNotificationSetup() {
    if (m_nState != VMU_IDLE) return false;
    if (const BleDevice* device = m_pBLE->SelectedDevice()) m_deviceAddress = device->address;
    m_nNextCharacteristic = 0;
    if (ConfigureNextNotification() == 2) {
        m_nState = VMU_CONFIGURING_NOTIFICATIONS;
        return true;
    }
    Log(LOG_ERROR, "Failed to configure device notifications.");
    return false;
}

uint16_t CTALUVMUpgrade::ConfigureNextNotification() {
    const auto& characteristics = m_taluService.characteristics;
    if (m_nNextCharacteristic >= characteristics.size()) return 3;
    auto it = std::next(characteristics.begin(), static_cast<ptrdiff_t>(m_nNextCharacteristic));
    for (; it != characteristics.end(); ++it, ++m_nNextCharacteristic) {
        const GattCharacteristic& characteristic = it->second;
        if (characteristic.cccdHandle == 0) continue;
        // Notifications of every characteristic with a CCCD are switched on, not only those
        // of the response characteristic.
        if (characteristic.valueHandle != 0 && m_pBLE->SelectedDevice()) {
            m_pBLE->QueueConfigWrite(characteristic.valueHandle, characteristic.cccdHandle, 1);
        }
        Log(LOG_STATUS, "Configuring device notifications...");
        ++m_nNextCharacteristic;
        return 2;
    }
    return 3;
}

void CTALUVMUpgrade::OnWriteConfirm(uint32_t /*type*/, const WriteConfirm& record) {
    // Confirmations of the engine's own packets carry no meaning for it.
    if (m_nServiceFound == 3 && record.handle == GetCommandHandle()) return;
    if (m_nState != VMU_CONFIGURING_NOTIFICATIONS || record.status != 0) return;
    if (ConfigureNextNotification() != 3) return;

    Log(LOG_STATUS, "Notifications configuration complete.");
    if (const BleDevice* device = m_pBLE->SelectedDevice()) {
        m_pBLE->Host().VornikBleHostUpdateConnectionParams(device->address, kFastInterval,
                                                           kFastInterval, 0, kSupervisionTimeout,
                                                           kHostDefault, kHostDefault);
    }
    m_nState = VMU_CONNECTING;
    ArmTimer(VMU_TIMER_PERIOD_MS);
}

void CTALUVMUpgrade::SendShortCommand(uint16_t command, size_t length) {
    m_shortCommand[0] = TALU_VENDOR_ID >> 8;
    m_shortCommand[1] = TALU_VENDOR_ID & 0xFF;
    m_shortCommand[2] = static_cast<uint8_t>(command >> 8);
    m_shortCommand[3] = static_cast<uint8_t>(command & 0xFF);
    m_pBLE->QueueValueWrite(GetCommandHandle(), std::span(m_shortCommand, length));
}

void CTALUVMUpgrade::SendVmUpgradeConnect() {
    SendShortCommand(TALU_CMD_VM_UPGRADE_CONNECT, kHeaderLength);
}

void CTALUVMUpgrade::SendVmUpgradeDisconnect() {
    SendShortCommand(TALU_CMD_VM_UPGRADE_DISCONNECT, kHeaderLength);
}

void CTALUVMUpgrade::SendRegisterNotification() {
    m_shortCommand[4] = TALU_EVENT_VMUP;
    SendShortCommand(TALU_CMD_REGISTER_NOTIFICATION, kHeaderLength + 1);
}

void CTALUVMUpgrade::SendControlAck(uint8_t status) {
    m_shortCommand[4] = status;
    SendShortCommand(TALU_ACK_FLAG | TALU_CMD_VM_UPGRADE_CONTROL, kHeaderLength + 1);
}

void CTALUVMUpgrade::SendUpgradeMessage(uint8_t opcode, std::span<const uint8_t> payload) {
    assert(payload.size() <= kMaxMessagePayload);
    const size_t length = std::min(payload.size(), kMaxMessagePayload);
    m_controlPacket[0] = TALU_VENDOR_ID >> 8;
    m_controlPacket[1] = TALU_VENDOR_ID & 0xFF;
    m_controlPacket[2] = TALU_CMD_VM_UPGRADE_CONTROL >> 8;
    m_controlPacket[3] = TALU_CMD_VM_UPGRADE_CONTROL & 0xFF;
    m_controlPacket[4] = opcode;
    m_controlPacket[5] = static_cast<uint8_t>(length >> 8);
    m_controlPacket[6] = static_cast<uint8_t>(length & 0xFF);
    std::copy_n(payload.begin(), length, m_controlPacket + kHeaderLength + kMessageHeader);
    m_nControlLength = static_cast<int32_t>(kHeaderLength + kMessageHeader + length);
    m_pBLE->QueueValueWrite(GetCommandHandle(),
                            std::span(m_controlPacket, static_cast<size_t>(m_nControlLength)));
}

void CTALUVMUpgrade::OnCharacteristicValue(uint32_t /*type*/, const ValueNotification& record) {
    if (m_nServiceFound != 3) return;
    if (record.handle != GetResponseHandle()) {
        Log(LOG_ERROR, "Unknown notification from Handle 0x%04X (expected TALU CMD EP)",
            record.handle);
        return;
    }
    const std::span<const uint8_t> packet(record.value);
    if (packet.size() < 2) {
        Log(LOG_ERROR, "TALU Response too short.");
        return;
    }
    const uint16_t vendor = BigEndian16(packet.data());
    if (vendor != TALU_VENDOR_ID) {
        Log(LOG_ERROR, "Unrecognised TALU Vendor Id 0x%04X", vendor);
        return;
    }
    if (packet.size() < kHeaderLength) {
        Log(LOG_ERROR, "TALU Command is truncated after vendor ID.");
        return;
    }
    const uint16_t command = BigEndian16(packet.data() + 2);
    const auto payload = packet.subspan(kHeaderLength);

    switch (command) {
        case TALU_CMD_VM_UPGRADE_CONTROL:
            OnUpgradeMessage(payload);
            break;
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

void CTALUVMUpgrade::OnUpgradeMessage(std::span<const uint8_t> message) {
    if (message.size() < kMessageHeader ||
        message.size() - kMessageHeader != BigEndian16(message.data() + 1)) {
        SendControlAck(TALU_STATUS_INVALID_PARAMETER);
        return;
    }
    const auto p = message.subspan(kMessageHeader);
    switch (message[0]) {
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
            OnUnsupportedMessage(message[0]);
            break;
        default:
            break;  // no handler: dropped without an answer
    }
}

}  // namespace mirelo

// The engine's life around the state machine: mode detection, the battery check, the start
// of a run, the reports it receives and the connection changes.

#include "engine/bootloader/VornikOTA.h"

#include "core/EventBus.h"

namespace mirelo {

CVornikOTA::CVornikOTA(CBLEInterface& ble, ImageFileHandler& image)
    : CVornikOTA(ble, image, CCsKeysInfo::DefaultDatabasePath().string()) {}

CVornikOTA::CVornikOTA(CBLEInterface& ble, ImageFileHandler& image,
                       const std::string& keyDatabasePath)
    : m_ble(ble), m_image(image) {
    m_keys.LoadDatabase(keyDatabasePath);
}

void CVornikOTA::SetChallengeResponse(uint32_t on) { m_challengeResponse = on; }

bool CVornikOTA::Start() {
    const BleDevice* device = m_ble.SelectedDevice();
    GattService service;
    if (device && device->FindService(OtaUuid(OTA_BOOTLOADER_SERVICE), service)) {
        m_mode = OTA_MODE_BOOTLOADER;
    } else if (device && device->FindService(OtaUuid(OTA_APPLICATION_SERVICE), service)) {
        m_mode = OTA_MODE_APPLICATION;
    } else {
        m_mode = 0;
        return false;
    }
    m_serviceUuid = service.uuid;
    m_table = std::move(service);
    if (m_switchReconnects > 0 && m_ble.DatabaseMayBeCached()) {
        // The device restarted after the switch, and the host kept parts of the database from
        // before without reading them again: a write could reach a handle the bootloader uses
        // for something else.
        PostLog(kCachedDatabaseText, LOG_ERROR);
        PostOutcome(STATUS_FAILED, 0);
        return true;
    }
    if (m_mode == OTA_MODE_APPLICATION && m_switchReconnects >= kMaxSwitchReconnects) {
        PostLog("The device did not restart into its bootloader.", LOG_ERROR);
        PostOutcome(STATUS_FAILED, 0);
        return true;
    }

    const uint16_t battery = m_ble.FindBatteryLevelHandle();
    if (m_mode == OTA_MODE_APPLICATION && battery != 0) {
        // The run goes on when the level has been read.
        PostLog("Checking battery level...", LOG_STATUS);
        m_ble.QueueRead(battery);
        return true;
    }
    Begin();
    return true;
}

void CVornikOTA::Begin() {
    if (const BleDevice* device = m_ble.SelectedDevice()) m_savedDevice = device->address;
    PostEvent(EV_OTA_MODE, static_cast<uint8_t>(m_mode));
    m_walk.Restart();
    Advance();
}

void CVornikOTA::Abort() {
    if (m_ble.State() != ConnectionState::Connected) return;
    PostLog("Aborting OTA...", LOG_STATUS);
    // An abort between the switch and the device's restart must not bring the link back.
    m_reconnectExpected = false;
    m_linkEndedByTool = true;
    m_ble.SetState(ConnectionState::Disconnecting);
}

void CVornikOTA::OnBondRemoved() {
    m_indicationsConfigured = false;
    m_batteryNotificationsConfigured = false;
}

uint32_t CVornikOTA::OnConnectionState(uint32_t state) {
    switch (static_cast<ConnectionState>(state)) {
        case ConnectionState::Idle: {
            // The device restarts into its new image once it has taken the transfer-complete
            // command, so a link it ends while that command awaits its answer ends the run
            // well; a link the tool ended itself says nothing of the image.
            const bool completing = m_state == ST_TRANSFER_COMPLETE && !m_linkEndedByTool;
            m_state = ST_IDLE;
            m_image.Rewind();
            m_batteryNotificationsConfigured = false;
            if (m_mode == OTA_MODE_APPLICATION && m_reconnectExpected) {
                m_reconnectExpected = false;
                ++m_switchReconnects;
                // A reconnection the manager could not start would leave the run waiting for
                // a link that never comes.
                if (m_ble.Connect(m_savedDevice) && m_ble.State() != ConnectionState::Idle) break;
            }
            PostOutcome(completing ? STATUS_COMPLETE : STATUS_CANCELLED, 100);
            break;
        }
        case ConnectionState::Connected:
            m_outcomePosted = false;
            m_linkEndedByTool = false;
            Start();
            break;
        case ConnectionState::NotReady:
            m_linkEndedByTool = true;
            break;
        default:
            break;
    }
    return 0;
}

void CVornikOTA::OnReadConfirm(uint32_t /*type*/, const ReadConfirm& record) {
    const uint16_t battery = m_ble.FindBatteryLevelHandle();
    if (battery != 0 && record.handle == battery) {
        OnBatteryLevel(record.value);
        return;
    }
    switch (m_state) {
        case ST_READ_APP_POSITION:
            OnAppPositionRead(record.value);
            break;
        case ST_READ_VERSION:
            if (record.value.size() == 1) {
                m_otaVersion = record.value[0];
                PostEvent(EV_OTA_VERSION, m_otaVersion);
            }
            Advance();
            break;
        case ST_CHALLENGE:
            OnChallengeRead(record.value);
            break;
        case ST_READ_ADDRESS:
        case ST_READ_CRYSTAL_TRIM:
        case ST_READ_IDENTITY_ROOT:
        case ST_READ_ENCRYPTION_ROOT:
            if (record.handle == Handle(OTA_DATA_TRANSFER_CHAR)) {
                TakeIdentityValue(record.value, Delivery::Read);
            }
            break;
        case ST_KEY_BLOCK_VERSION:
        case ST_KEY_BLOCK_ADDRESS:
        case ST_KEY_BLOCK_CRYSTAL_TRIM:
        case ST_KEY_BLOCK_IDENTITY_ROOT:
        case ST_KEY_BLOCK_ENCRYPTION_ROOT:
            break;  // key block values arrive as notifications only
        default:
            m_state = ST_IDLE;
            break;
    }
}

void CVornikOTA::OnWriteConfirm(uint32_t /*type*/, const WriteConfirm& record) {
    const auto is = [&](OtaAttribute characteristic) {
        return record.handle == Handle(characteristic);
    };
    switch (m_state) {
        case ST_CONFIGURE:
            OnConfigureConfirm(record);
            break;
        case ST_SET_APP_POSITION:
            if (is(OTA_CURRENT_APP_CHAR)) OnSetAppPositionConfirm(record);
            break;
        case ST_SET_OTA_MODE:
            if (!is(OTA_KEY_REQUEST_CHAR)) break;
            PostEvent(EV_SET_OTA_MODE_RESULT, static_cast<int32_t>(record.status));
            // A refused command may still have restarted the device.
            if (record.status != 0) m_reconnectExpected = true;
            m_state = ST_IDLE;
            break;
        case ST_READ_ADDRESS:
        case ST_READ_CRYSTAL_TRIM:
        case ST_READ_IDENTITY_ROOT:
        case ST_READ_ENCRYPTION_ROOT:
            if (is(OTA_KEY_REQUEST_CHAR)) OnKeyRequestConfirm(record);
            break;
        case ST_KEY_BLOCK_VERSION:
        case ST_KEY_BLOCK_ADDRESS:
        case ST_KEY_BLOCK_CRYSTAL_TRIM:
        case ST_KEY_BLOCK_IDENTITY_ROOT:
        case ST_KEY_BLOCK_ENCRYPTION_ROOT:
            if (is(OTA_KEY_BLOCK_REQUEST_CHAR) && record.status != 0) {
                PostLog("Failed to read the CS Key block.", LOG_ERROR);
                Disconnect();
            }
            break;
        case ST_CHALLENGE:
            if (is(OTA_DATA_TRANSFER_CHAR)) OnChallengeConfirm(record);
            break;
        case ST_START_TRANSFER:
            if (is(OTA_TRANSFER_CONTROL_CHAR)) OnStartConfirm(record);
            break;
        case ST_TRANSFERRING:
            if (is(OTA_DATA_TRANSFER_CHAR)) OnDataConfirm(record);
            break;
        case ST_TRANSFER_COMPLETE:
            if (is(OTA_TRANSFER_CONTROL_CHAR)) OnCompleteConfirm(record);
            break;
        default:
            break;
    }
}

void CVornikOTA::OnCharacteristicValue(uint32_t /*type*/, const ValueNotification& record) {
    const uint16_t data = Handle(OTA_DATA_TRANSFER_CHAR);
    if (data != 0 && record.handle == data) {
        if (m_state == ST_KEY_BLOCK_VERSION) {
            OnKeyBlockVersion(record.value);
            return;
        }
        if (TakeIdentityValue(record.value, Delivery::Notification)) return;
    }
    const uint16_t control = Handle(OTA_TRANSFER_CONTROL_CHAR);
    if (control != 0 && record.handle == control &&
        (m_state == ST_TRANSFERRING || m_state == ST_TRANSFER_COMPLETE)) {
        OnTransferStatus(record.value);
        return;
    }
    if (m_serviceChangedHandle != 0 && record.handle == m_serviceChangedHandle) {
        PostLog("GATT service changed indication received.", LOG_STATUS);
        m_serviceChangedHandle = 0;
    }
}

void CVornikOTA::OnBatteryLevel(Bytes value) {
    if (value.empty()) {
        FailRead("Failed to read the battery level.");
        return;
    }
    if (value[0] != 0) {
        Begin();
        return;
    }
    if (m_ble.State() == ConnectionState::Connected) {
        PostLog("The Battery level is low. Disconnecting...", LOG_ERROR);
    }
    // Straight through the host: the run ends when the link is down.
    if (const BleDevice* device = m_ble.SelectedDevice()) {
        m_ble.Host().VornikBleHostCancel();
        m_ble.Host().VornikBleHostDisconnect(device->connectionId);
    }
}

void CVornikOTA::FailRead(const char* text) {
    PostLog(text, LOG_ERROR);
    Disconnect();
}

uint16_t CVornikOTA::Handle(OtaAttribute characteristic) const {
    const BleDevice* device = m_ble.SelectedDevice();
    return device ? device->FindCharacteristicHandle(m_serviceUuid, OtaUuid(characteristic), false)
                  : 0;
}

void CVornikOTA::Read(OtaAttribute characteristic) { m_ble.QueueRead(Handle(characteristic)); }

void CVornikOTA::Write(OtaAttribute characteristic, Bytes data) {
    m_ble.QueueValueWrite(Handle(characteristic), data);
}

void CVornikOTA::WriteByte(OtaAttribute characteristic, uint8_t value) {
    Write(characteristic, Bytes(&value, 1));
}

void CVornikOTA::Disconnect() { m_ble.SetState(ConnectionState::Disconnecting); }

void CVornikOTA::PostOutcome(int32_t kind, int32_t value) {
    if (m_outcomePosted) return;
    m_outcomePosted = true;
    PostEvent(EV_UPGRADE_STATUS, UpgradeStatus{kind, value});
}

}  // namespace mirelo

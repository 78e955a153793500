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
            const bool completing = m_step == Step::TransferComplete && !m_linkEndedByTool;
            m_step = Step::Idle;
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
    // A check is no run: it has no outcome to tell.
    if (m_outcomePosted || m_identityCheck) return;
    m_outcomePosted = true;
    PostEvent(EV_UPGRADE_STATUS, UpgradeStatus{kind, value});
}

}  // namespace mirelo

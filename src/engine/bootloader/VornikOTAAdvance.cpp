// The state machine's step function, the characteristic walk, the merge and the switch into
// the bootloader.

#include "core/EventBus.h"
#include "core/TextFormat.h"
#include "engine/bootloader/VornikOTA.h"

namespace mirelo {

// Each case sends the request that follows the step just answered and sets m_state to the step now
// awaited. The answer handlers in this file call it once they have taken a value. It does nothing
// off a live link, so an answer that arrives after a disconnect cannot start a new request.
void CVornikOTA::Advance() {
    if (m_ble.State() != ConnectionState::Connected) return;
    switch (m_state) {
        case ST_IDLE:
            AdvanceFromIdle();
            break;
        case ST_READ_VERSION:
            // When neither the walk nor either optional write has anything to send, the failure is
            // logged and m_state stays at ST_READ_VERSION, so the run goes no further.
            if (ConfigureNext() == CharacteristicWalk::Step::Started) {
                m_state = ST_CONFIGURE;
            } else {
                PostLog("Failed to read version information.", LOG_ERROR);
            }
            break;
        case ST_CONFIGURE:
            // Reached through OnConfigureConfirm once ConfigureNext answers Done.
            PostLog("Reading information from the device...", LOG_STATUS);
            Read(OTA_CURRENT_APP_CHAR);
            m_state = ST_READ_APP_POSITION;
            break;
        case ST_READ_APP_POSITION:
            AdvanceFromAppPosition();
            break;
        case ST_SET_APP_POSITION:
            AdvanceFromSetAppPosition();
            break;
        // ST_READ_ADDRESS to ST_READ_ENCRYPTION_ROOT form a chain: each answered value sends the
        // key request byte for the next one, and m_state names the value now awaited.
        case ST_READ_ADDRESS:
            WriteByte(OTA_KEY_REQUEST_CHAR, 2);
            PostLog("Reading the device's crystal trim...", LOG_INFO);
            m_state = ST_READ_CRYSTAL_TRIM;
            break;
        case ST_READ_CRYSTAL_TRIM:
            WriteByte(OTA_KEY_REQUEST_CHAR, 17);
            PostLog("Reading the device's Identity Root...", LOG_INFO);
            m_state = ST_READ_IDENTITY_ROOT;
            break;
        case ST_READ_IDENTITY_ROOT:
            WriteByte(OTA_KEY_REQUEST_CHAR, 18);
            PostLog("Reading the device's Encryption Root...", LOG_INFO);
            m_state = ST_READ_ENCRYPTION_ROOT;
            break;
        case ST_READ_ENCRYPTION_ROOT:
            if (m_mode == OTA_MODE_APPLICATION) {
                SwitchToBootloader();
                // Reusing ST_SET_APP_POSITION sends the Advance after the switch write through
                // AdvanceFromSetAppPosition. In application mode that sends one more key request
                // write and moves to ST_SET_OTA_MODE.
                m_state = ST_SET_APP_POSITION;
            } else if (m_mode == OTA_MODE_BOOTLOADER) {
                // In bootloader mode the values go into the image now; no switch follows.
                MergeAndReady();
            }
            break;
        case ST_CHALLENGE:
            PostLog("Reading version information...", LOG_STATUS);
            // The same version read as the path without a challenge, only delayed until the
            // challenge is answered.
            Read(OTA_VERSION_CHAR);
            m_state = ST_READ_VERSION;
            break;
        case ST_KEY_BLOCK_VERSION:
            // In bootloader mode the key block chain stops here, and m_state stays
            // ST_KEY_BLOCK_VERSION.
            if (m_mode != OTA_MODE_APPLICATION) break;
            // The key block states repeat the numbered chain, naming each value by its key in the
            // database instead of by a request byte.
            RequestKey("bdaddr");
            PostLog("Reading the Bluetooth address of the device...", LOG_INFO);
            m_state = ST_KEY_BLOCK_ADDRESS;
            break;
        case ST_KEY_BLOCK_ADDRESS:
            RequestKey("crystal_ftrim");
            PostLog("Reading the device's crystal trim...", LOG_INFO);
            m_state = ST_KEY_BLOCK_CRYSTAL_TRIM;
            break;
        case ST_KEY_BLOCK_CRYSTAL_TRIM:
            RequestKey("identity_root");
            PostLog("Reading the device's Identity Root...", LOG_INFO);
            m_state = ST_KEY_BLOCK_IDENTITY_ROOT;
            break;
        case ST_KEY_BLOCK_IDENTITY_ROOT:
            RequestKey("encryption_root");
            PostLog("Reading the device's Encryption Root...", LOG_INFO);
            m_state = ST_KEY_BLOCK_ENCRYPTION_ROOT;
            break;
        case ST_KEY_BLOCK_ENCRYPTION_ROOT:
            // The key block is read in application mode only, so the values are merged now.
            if (MergeKeys()) {
                SwitchToBootloader();
                m_state = ST_SET_APP_POSITION;
            }
            break;
        // ST_SET_OTA_MODE and the transfer states are moved on by their own handlers, not from
        // here.
        default:
            break;
    }
}

// A bootloader with challenge response on reads the data transfer characteristic first. Any
// bootloader, or an application exposing the version characteristic, reads the version next. An
// application without it goes straight to the configuration writes.
void CVornikOTA::AdvanceFromIdle() {
    if (m_mode == OTA_MODE_BOOTLOADER) {
        PostLog("Connected to the OTA bootloader.", LOG_INFO);
        if (m_challengeResponse) {
            PostLog("Reading challenge value...", LOG_STATUS);
            Read(OTA_DATA_TRANSFER_CHAR);
            m_state = ST_CHALLENGE;
            return;
        }
    }
    if (m_mode == OTA_MODE_BOOTLOADER || Handle(OTA_VERSION_CHAR) != 0) {
        PostLog("Reading version information...", LOG_STATUS);
        Read(OTA_VERSION_CHAR);
        m_state = ST_READ_VERSION;
        return;
    }
    PostLog("Connected to the device.", LOG_INFO);
    if (ConfigureNext() == CharacteristicWalk::Step::Started) {
        m_state = ST_CONFIGURE;
    } else {
        PostLog("Failed to configure device notifications.", LOG_ERROR);
    }
}

void CVornikOTA::AdvanceFromAppPosition() {
    if (m_mode == OTA_MODE_BOOTLOADER) {
        // The image goes to the position the device is not running from.
        m_appPosition = m_appPosition == 1 ? 2 : 1;
        WriteByte(OTA_CURRENT_APP_CHAR, m_appPosition);
        PostLog(Format("Setting the current application position to %d...", m_appPosition),
                LOG_STATUS);
        m_state = ST_SET_APP_POSITION;
    } else if (Handle(OTA_KEY_REQUEST_CHAR) != 0) {
        WriteByte(OTA_KEY_REQUEST_CHAR, 1);
        PostLog("Reading the Bluetooth address of the device...", LOG_INFO);
        m_state = ST_READ_ADDRESS;
    } else if (Handle(OTA_KEY_BLOCK_REQUEST_CHAR) != 0) {
        // Word 0 of the key block holds its version: two bytes from offset 0.
        const uint8_t request[] = {0x00, 0x00, 0x02, 0x00};
        Write(OTA_KEY_BLOCK_REQUEST_CHAR, request);
        PostLog("Reading CS Key block...", LOG_INFO);
        m_state = ST_KEY_BLOCK_VERSION;
    }
}

void CVornikOTA::AdvanceFromSetAppPosition() {
    if (m_mode == OTA_MODE_APPLICATION) {
        // Application mode reaches this case only after the switch write was answered.
        // EV_BOOTLOADER_READY is posted here as well as from MergeAndReady.
        WriteByte(OTA_KEY_REQUEST_CHAR, 0);
        PostLog("Switching the device to bootloader mode.", LOG_INFO);
        PostEvent(EV_BOOTLOADER_READY);
        m_state = ST_SET_OTA_MODE;
    } else if (m_otaVersion >= 4) {
        // Bootloaders from OTA version 4 on tell the identity values themselves.
        WriteByte(OTA_KEY_REQUEST_CHAR, 1);
        PostLog("Reading the Bluetooth address of the device...", LOG_INFO);
        m_state = ST_READ_ADDRESS;
    } else {
        // Bootloaders below OTA version 4 give no identity values, so the values gathered before
        // the switch are merged as they are.
        MergeAndReady();
    }
}

// The table's characteristics are walked first, then the service changed indication, then the
// battery notification. Each call starts at most one write and answers Done only when none was
// started. OnBondRemoved clears both flags, and a link going idle clears only the battery flag, so
// the indication write runs once per bond and the battery write once per link.
CharacteristicWalk::Step CVornikOTA::ConfigureNext() {
    if (m_walk.Next(m_ble, m_table) == CharacteristicWalk::Step::Started) {
        return CharacteristicWalk::Step::Started;
    }
    const BleDevice* device = m_ble.SelectedDevice();
    // Without a selected device every handle is 0, and both optional writes are skipped.
    const auto handle = [device](uint16_t service, uint16_t characteristic, bool wantCccd) {
        return device ? device->FindCharacteristicHandle(BleUuid::From16(service),
                                                         BleUuid::From16(characteristic), wantCccd)
                      : uint16_t{0};
    };
    const uint16_t serviceChangedCccd =
        handle(GATT_GENERIC_ATTRIBUTE_SERVICE, GATT_SERVICE_CHANGED_CHAR, true);
    if (!m_indicationsConfigured && serviceChangedCccd != 0) {
        const uint16_t value =
            handle(GATT_GENERIC_ATTRIBUTE_SERVICE, GATT_SERVICE_CHANGED_CHAR, false);
        // 2 is the GATT client configuration value for indications. The value handle is kept in
        // m_serviceChangedHandle for matching later indications.
        m_ble.QueueConfigWrite(value, serviceChangedCccd, 2);
        m_indicationsConfigured = true;
        m_serviceChangedHandle = value;
        PostLog("Configuring device indications...", LOG_STATUS);
        return CharacteristicWalk::Step::Started;
    }
    const uint16_t batteryCccd = handle(GATT_BATTERY_SERVICE, GATT_BATTERY_LEVEL_CHAR, true);
    if (!m_batteryNotificationsConfigured && batteryCccd != 0) {
        // 1 is the client configuration value for notifications.
        m_ble.QueueConfigWrite(handle(GATT_BATTERY_SERVICE, GATT_BATTERY_LEVEL_CHAR, false),
                               batteryCccd, 1);
        m_batteryNotificationsConfigured = true;
        PostLog("Configuring battery level notification...", LOG_STATUS);
        return CharacteristicWalk::Step::Started;
    }
    return CharacteristicWalk::Step::Done;
}

void CVornikOTA::OnConfigureConfirm(const WriteConfirm& record) {
    // A refused configuration write drops to ST_IDLE without a log and sends nothing further.
    if (record.status != 0) {
        m_state = ST_IDLE;
        return;
    }
    if (ConfigureNext() == CharacteristicWalk::Step::Done) Advance();
}

void CVornikOTA::OnAppPositionRead(Bytes value) {
    // An empty value means the read gave nothing, so FailRead ends the run.
    if (value.empty()) {
        FailRead("Failed to read the current application position.");
        return;
    }
    m_appPosition = value[0];
    if (m_appPosition == 1 || m_appPosition == 2) {
        PostEvent(EV_APP_POSITION, m_appPosition);
    } else {
        PostLog(Format("Current application position (%d) not supported.", m_appPosition),
                LOG_ERROR);
        PostEvent(EV_APP_POSITION_UNSUPPORTED);
    }
    Advance();
}

void CVornikOTA::OnSetAppPositionConfirm(const WriteConfirm& record) {
    // A refused write is reported with its status, yet the run still advances as though it had
    // been taken.
    if (record.status != 0) {
        PostEvent(EV_SET_APP_POSITION_RESULT, static_cast<int32_t>(record.status));
        Advance();
        return;
    }
    // In application mode this write was the switch: the device is about to restart.
    if (m_mode == OTA_MODE_APPLICATION) m_reconnectExpected = true;
    PostLog("Current application position has been set successfully.", LOG_STATUS);
    Advance();
}

void CVornikOTA::SwitchToBootloader() {
    PostLog("Switching the device to bootloader mode.", LOG_STATUS);
    m_appPosition = 0;
    // A position of 0 written to the current application characteristic is what asks the device to
    // restart into its bootloader.
    WriteByte(OTA_CURRENT_APP_CHAR, 0);
}

bool CVornikOTA::MergeKeys() {
    // On failure the event is posted and the link is closed; callers must stop on a false result.
    if (m_image.MergeKeys()) return true;
    PostEvent(EV_KEY_MERGE_FAILED);
    Disconnect();
    return false;
}

void CVornikOTA::MergeAndReady() {
    if (!MergeKeys()) return;
    // The state returns to ST_IDLE only after a successful merge.
    m_state = ST_IDLE;
    PostEvent(EV_BOOTLOADER_READY);
}

}  // namespace mirelo

// The steps before the identity values: the configuration writes, the version, the application
// position and the switch into the bootloader, and the merge that ends the preparation.

#include "core/EventBus.h"
#include "core/TextFormat.h"
#include "engine/bootloader/VornikOTA.h"

namespace mirelo {

// Only a walk that actually started a write moves the step to Configure, so its confirmations
// reach OnConfigureConfirm; otherwise the current step's failure text is logged, the step is left
// as it was, and nothing more is sent.
void CVornikOTA::StartConfigure() {
    if (ConfigureNext() == CharacteristicWalk::Step::Started) {
        m_step = Step::Configure;
    } else {
        PostLog(RowOf(m_step).failure, LOG_ERROR);
    }
}

// The characteristic walk goes first. Once it has nothing left to start, the Service Changed and
// battery level descriptor writes follow, each guarded by its flag and queued one per call, so
// every confirmation queues the next. Done means nothing was queued.
CharacteristicWalk::Step CVornikOTA::ConfigureNext() {
    if (m_walk.Next(m_ble, m_table) == CharacteristicWalk::Step::Started) {
        return CharacteristicWalk::Step::Started;
    }
    const BleDevice* device = m_ble.SelectedDevice();
    // With no selected device every lookup yields 0, which the checks below take as the
    // characteristic being absent.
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
        // Writing 2 to a client characteristic configuration descriptor enables indications; the
        // battery write below uses 1, which enables notifications.
        m_ble.QueueConfigWrite(value, serviceChangedCccd, 2);
        m_indicationsConfigured = true;
        // Kept so OnCharacteristicValue can recognise the indication.
        m_serviceChangedHandle = value;
        PostLog("Configuring device indications...", LOG_STATUS);
        return CharacteristicWalk::Step::Started;
    }
    const uint16_t batteryCccd = handle(GATT_BATTERY_SERVICE, GATT_BATTERY_LEVEL_CHAR, true);
    if (!m_batteryNotificationsConfigured && batteryCccd != 0) {
        m_ble.QueueConfigWrite(handle(GATT_BATTERY_SERVICE, GATT_BATTERY_LEVEL_CHAR, false),
                               batteryCccd, 1);
        m_batteryNotificationsConfigured = true;
        PostLog("Configuring battery level notification...", LOG_STATUS);
        return CharacteristicWalk::Step::Started;
    }
    return CharacteristicWalk::Step::Done;
}

// A refused write drops the run to Idle; Advance runs only once ConfigureNext has nothing more to
// queue.
void CVornikOTA::OnConfigureConfirm(const Answer& answer) {
    if (answer.status != 0) {
        m_step = Step::Idle;
        return;
    }
    if (ConfigureNext() == CharacteristicWalk::Step::Done) Advance();
}

void CVornikOTA::OnVersionRead(const Answer& answer) {
    // A reply of any other length leaves m_otaVersion as it was, and the run still advances;
    // Advance later reads it to decide whether the bootloader is asked for identity values.
    if (answer.value.size() == 1) {
        m_otaVersion = answer.value[0];
        PostEvent(EV_OTA_VERSION, m_otaVersion);
    }
    Advance();
}

void CVornikOTA::OnAppPositionRead(const Answer& answer) {
    if (answer.value.empty()) {
        FailRead(RowOf(m_step).failure);
        return;
    }
    m_appPosition = answer.value[0];
    // Other values are reported but do not stop the run: in bootloader mode Advance then targets
    // position 1, so a reply of 0 leads to writing 1.
    if (m_appPosition == 1 || m_appPosition == 2) {
        PostEvent(EV_APP_POSITION, m_appPosition);
    } else {
        PostLog(Format("Current application position (%d) not supported.", m_appPosition),
                LOG_ERROR);
        PostEvent(EV_APP_POSITION_UNSUPPORTED);
    }
    Advance();
}

void CVornikOTA::OnAppPositionConfirm(const Answer& answer) {
    if (answer.status != 0) {
        // A refused position write is reported with its status, and the run still moves on.
        PostEvent(EV_SET_APP_POSITION_RESULT, static_cast<int32_t>(answer.status));
        Advance();
        return;
    }
    // The switch's write was taken: the device is about to restart.
    if (m_step == Step::SwitchToBootloader) m_reconnectExpected = true;
    PostLog("Current application position has been set successfully.", LOG_STATUS);
    Advance();
}

void CVornikOTA::OnOtaModeConfirm(const Answer& answer) {
    PostEvent(EV_SET_OTA_MODE_RESULT, static_cast<int32_t>(answer.status));
    // A refused command may still have restarted the device.
    if (answer.status != 0) m_reconnectExpected = true;
    m_step = Step::Idle;
}

void CVornikOTA::SwitchToBootloader() {
    // The byte written by this step comes from the row's kBootloaderPosition, not from
    // m_appPosition.
    m_appPosition = 0;
    Enter(Step::SwitchToBootloader);
}

bool CVornikOTA::EndIdentityCheck() {
    if (!m_identityCheck) return false;
    m_step = Step::Idle;
    PostEvent(EV_CHECK_DONE, int32_t{0});
    return true;
}

bool CVornikOTA::MergeKeys() {
    // On failure the connection is dropped and false is returned, so callers go no further.
    if (m_image.MergeKeys()) return true;
    PostEvent(EV_KEY_MERGE_FAILED);
    Disconnect();
    return false;
}

void CVornikOTA::MergeAndReady() {
    if (!MergeKeys()) return;
    m_step = Step::Idle;
    PostEvent(EV_BOOTLOADER_READY);
}

}  // namespace mirelo

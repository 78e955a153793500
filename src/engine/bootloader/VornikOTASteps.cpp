// The run as a table of steps, read top to bottom as the protocol goes, and the one dispatcher
// that hands the device's answers to the current step.

#include <cassert>

#include "core/EventBus.h"
#include "core/TextFormat.h"
#include "engine/bootloader/VornikOTA.h"

namespace mirelo {

namespace {

// Bytes the steps write.
constexpr uint8_t kBootloaderPosition = 0;  // current application: none, run the bootloader
// Written to the same characteristic that takes the identity value numbers 1, 2, 17 and 18, where
// 0 asks for the switch.
constexpr uint8_t kOtaMode = 0;             // key request: switch to the bootloader
// Both commands go to the transfer control characteristic; the device also notifies 4 there, which
// OnTransferStatus takes as completion.
constexpr uint8_t kStartTransfer = 2;       // transfer control commands
constexpr uint8_t kTransferComplete = 4;

}  // namespace

// One row per step, in the order of Step. The identity values are read by number in both modes
// and from the key block in application mode: the same four rows, with the key block's state
// numbers then.
const CVornikOTA::StepRow CVornikOTA::kSteps[] = {
    {.step = Step::Idle,
     .state = ST_IDLE,
     .request = Request::None,
     .failure = "Failed to configure device notifications.",
     .strayReadIdles = true},
    {.step = Step::Challenge,
     .state = ST_CHALLENGE,
     .request = Request::Read,
     .characteristic = OTA_DATA_TRANSFER_CHAR,
     .log = "Reading challenge value...",
     .logLevel = LOG_STATUS,
     .confirmed = &CVornikOTA::OnChallengeConfirm,
     .read = {kAnyCharacteristic, &CVornikOTA::OnChallengeRead}},
    {.step = Step::ReadVersion,
     .state = ST_READ_VERSION,
     .request = Request::Read,
     .characteristic = OTA_VERSION_CHAR,
     .log = "Reading version information...",
     .logLevel = LOG_STATUS,
     .failure = "Failed to read version information.",
     .read = {kAnyCharacteristic, &CVornikOTA::OnVersionRead}},
    {.step = Step::Configure,
     .state = ST_CONFIGURE,
     .request = Request::Configure,
     .characteristic = kAnyCharacteristic,
     .confirmed = &CVornikOTA::OnConfigureConfirm,
     .strayReadIdles = true},
    {.step = Step::ReadAppPosition,
     .state = ST_READ_APP_POSITION,
     .request = Request::Read,
     .characteristic = OTA_CURRENT_APP_CHAR,
     .log = "Reading information from the device...",
     .logLevel = LOG_STATUS,
     .failure = "Failed to read the current application position.",
     .read = {kAnyCharacteristic, &CVornikOTA::OnAppPositionRead}},
    {.step = Step::SetAppPosition,
     .state = ST_SET_APP_POSITION,
     .request = Request::WriteAppPosition,
     .characteristic = OTA_CURRENT_APP_CHAR,
     .log = "Setting the current application position to %d...",
     .logLevel = LOG_STATUS,
     .confirmed = &CVornikOTA::OnAppPositionConfirm,
     .strayReadIdles = true},
    {.step = Step::ReadKeyBlockVersion,
     .state = ST_KEY_BLOCK_VERSION,
     .request = Request::KeyBlockVersion,
     .characteristic = OTA_KEY_BLOCK_REQUEST_CHAR,
     .log = "Reading CS Key block...",
     .logLevel = LOG_INFO,
     .failure = "Failed to read the CS Key block.",
     .confirmed = &CVornikOTA::OnKeyBlockConfirm,
     .notified = {OTA_DATA_TRANSFER_CHAR, &CVornikOTA::OnKeyBlockVersion}},
    {.step = Step::ReadAddress,
     .state = ST_READ_ADDRESS,
     .keyBlockState = ST_KEY_BLOCK_ADDRESS,
     .request = Request::IdentityValue,
     .characteristic = OTA_KEY_REQUEST_CHAR,
     .byte = 1,
     .key = "bdaddr",
     .log = "Reading the Bluetooth address of the device...",
     .logLevel = LOG_INFO,
     .failure = nullptr,  // EV_READ_ADDRESS_FAILED tells it
     .confirmed = &CVornikOTA::OnIdentityConfirm,
     .read = {OTA_DATA_TRANSFER_CHAR, &CVornikOTA::OnIdentityRead},
     .notified = {OTA_DATA_TRANSFER_CHAR, &CVornikOTA::OnIdentityNotified}},
    {.step = Step::ReadCrystalTrim,
     .state = ST_READ_CRYSTAL_TRIM,
     .keyBlockState = ST_KEY_BLOCK_CRYSTAL_TRIM,
     .request = Request::IdentityValue,
     .characteristic = OTA_KEY_REQUEST_CHAR,
     .byte = 2,
     .key = "crystal_ftrim",
     .log = "Reading the device's crystal trim...",
     .logLevel = LOG_INFO,
     .failure = "Failed to read the device's crystal trim.",
     .confirmed = &CVornikOTA::OnIdentityConfirm,
     .read = {OTA_DATA_TRANSFER_CHAR, &CVornikOTA::OnIdentityRead},
     .notified = {OTA_DATA_TRANSFER_CHAR, &CVornikOTA::OnIdentityNotified}},
    {.step = Step::ReadIdentityRoot,
     .state = ST_READ_IDENTITY_ROOT,
     .keyBlockState = ST_KEY_BLOCK_IDENTITY_ROOT,
     .request = Request::IdentityValue,
     .characteristic = OTA_KEY_REQUEST_CHAR,
     .byte = 17,
     .key = "identity_root",
     .log = "Reading the device's Identity Root...",
     .logLevel = LOG_INFO,
     .failure = "Failed to read the device's Identity Root.",
     .confirmed = &CVornikOTA::OnIdentityConfirm,
     .read = {OTA_DATA_TRANSFER_CHAR, &CVornikOTA::OnIdentityRead},
     .notified = {OTA_DATA_TRANSFER_CHAR, &CVornikOTA::OnIdentityNotified}},
    {.step = Step::ReadEncryptionRoot,
     .state = ST_READ_ENCRYPTION_ROOT,
     .keyBlockState = ST_KEY_BLOCK_ENCRYPTION_ROOT,
     .request = Request::IdentityValue,
     .characteristic = OTA_KEY_REQUEST_CHAR,
     .byte = 18,
     .key = "encryption_root",
     .log = "Reading the device's Encryption Root...",
     .logLevel = LOG_INFO,
     .failure = "Failed to read the device's Encryption Root.",
     .confirmed = &CVornikOTA::OnIdentityConfirm,
     .read = {OTA_DATA_TRANSFER_CHAR, &CVornikOTA::OnIdentityRead},
     .notified = {OTA_DATA_TRANSFER_CHAR, &CVornikOTA::OnIdentityNotified}},
    {.step = Step::SwitchToBootloader,
     .state = ST_SET_APP_POSITION,
     .request = Request::WriteByte,
     .characteristic = OTA_CURRENT_APP_CHAR,
     .byte = kBootloaderPosition,
     .log = "Switching the device to bootloader mode.",
     .logLevel = LOG_STATUS,
     .confirmed = &CVornikOTA::OnAppPositionConfirm,
     .strayReadIdles = true},
    {.step = Step::SetOtaMode,
     .state = ST_SET_OTA_MODE,
     .request = Request::WriteByte,
     .characteristic = OTA_KEY_REQUEST_CHAR,
     .byte = kOtaMode,
     .log = "Switching the device to bootloader mode.",
     .logLevel = LOG_INFO,
     .confirmed = &CVornikOTA::OnOtaModeConfirm,
     .strayReadIdles = true},
    {.step = Step::StartTransfer,
     .state = ST_START_TRANSFER,
     .request = Request::WriteByte,
     .characteristic = OTA_TRANSFER_CONTROL_CHAR,
     .byte = kStartTransfer,
     .confirmed = &CVornikOTA::OnStartConfirm,
     .strayReadIdles = true},
    {.step = Step::Transferring,
     .state = ST_TRANSFERRING,
     .request = Request::Transfer,
     .characteristic = OTA_DATA_TRANSFER_CHAR,
     .confirmed = &CVornikOTA::OnDataConfirm,
     .notified = {OTA_TRANSFER_CONTROL_CHAR, &CVornikOTA::OnTransferStatus},
     .strayReadIdles = true},
    {.step = Step::TransferComplete,
     .state = ST_TRANSFER_COMPLETE,
     .request = Request::WriteByte,
     .characteristic = OTA_TRANSFER_CONTROL_CHAR,
     .byte = kTransferComplete,
     .confirmed = &CVornikOTA::OnCompleteConfirm,
     .notified = {OTA_TRANSFER_CONTROL_CHAR, &CVornikOTA::OnTransferStatus},
     .strayReadIdles = true},
};

// Rows are found by the numeric value of Step, so kSteps must list exactly one row per step in
// Step's order; the assert catches a row out of place in debug builds.
const CVornikOTA::StepRow& CVornikOTA::RowOf(Step step) {
    const StepRow& row = kSteps[static_cast<size_t>(step)];
    assert(row.step == step);
    return row;
}

uint32_t CVornikOTA::GetState() const {
    const StepRow& row = RowOf(m_step);
    // The key block state is used only while reading from the key block, and only for rows that
    // define one: ReadAddress then reports ST_KEY_BLOCK_ADDRESS, while ReadKeyBlockVersion, having
    // no keyBlockState, keeps ST_KEY_BLOCK_VERSION.
    return m_fromKeyBlock && row.keyBlockState != 0 ? row.keyBlockState : row.state;
}

void CVornikOTA::Enter(Step step) {
    // The step is set before anything is sent, so the answers to the request are dispatched
    // through the new row.
    m_step = step;
    const StepRow& row = RowOf(step);
    if (row.log) {
        // Only the WriteAppPosition row's text holds a %d, which is filled with the position about
        // to be written.
        PostLog(row.request == Request::WriteAppPosition ? Format(row.log, m_appPosition)
                                                         : std::string(row.log),
                row.logLevel);
    }
    switch (row.request) {
        case Request::Read:
            Read(row.characteristic);
            break;
        case Request::WriteByte:
            WriteByte(row.characteristic, row.byte);
            break;
        case Request::WriteAppPosition:
            WriteByte(row.characteristic, m_appPosition);
            break;
        case Request::KeyBlockVersion:
            WriteKeyBlockRequest(0, 2);  // word 0 holds the key block's version
            break;
        case Request::IdentityValue:
            RequestIdentityValue();
            break;
        case Request::None:
        case Request::Configure:  // sent by StartConfigure before the step begins
        case Request::Transfer:   // sent by the transfer
            break;
    }
}

// Picks the next step from the one just finished, which is not the table's order. Bootloader mode:
// optional challenge, version, configuration, application position, position write, the four
// identity values only from OTA version 4 on, then merge and ready. Application mode: version if
// present, configuration, position, then identity values by number or via the key block version, a
// merge when they come from the key block, and the switch to the bootloader. Nothing happens while
// disconnected.
void CVornikOTA::Advance() {
    if (m_ble.State() != ConnectionState::Connected) return;
    switch (m_step) {
        case Step::Idle:
            if (m_mode == OTA_MODE_BOOTLOADER) {
                PostLog("Connected to the OTA bootloader.", LOG_INFO);
                // The challenge step is entered only in bootloader mode and only when
                // m_challengeResponse is set; otherwise the version is read next.
                if (m_challengeResponse) return Enter(Step::Challenge);
            }
            // An application without the version characteristic goes straight to configuration.
            if (m_mode == OTA_MODE_BOOTLOADER || Handle(OTA_VERSION_CHAR) != 0) {
                return Enter(Step::ReadVersion);
            }
            PostLog("Connected to the device.", LOG_INFO);
            return StartConfigure();
        case Step::Challenge:
            // The challenge handlers call Advance after a confirmed response or a read that is not
            // a challenge; a refused response idles the run instead.
            return Enter(Step::ReadVersion);
        case Step::ReadVersion:
            return StartConfigure();
        case Step::Configure:
            return Enter(Step::ReadAppPosition);
        case Step::ReadAppPosition:
            if (m_mode == OTA_MODE_BOOTLOADER) {
                // The image goes to the position the device is not running from.
                m_appPosition = m_appPosition == 1 ? 2 : 1;
                return Enter(Step::SetAppPosition);
            }
            // Reading by number is preferred; the key block is used only when the key request
            // characteristic is absent.
            if (Handle(OTA_KEY_REQUEST_CHAR) != 0) return ReadIdentityValues(false);
            if (Handle(OTA_KEY_BLOCK_REQUEST_CHAR) != 0) {
                m_fromKeyBlock = true;
                return Enter(Step::ReadKeyBlockVersion);
            }
            // With neither characteristic, the run stays at ReadAppPosition and nothing more is
            // sent.
            return;
        case Step::SetAppPosition:
            // Bootloaders from OTA version 4 on tell the identity values themselves.
            if (m_otaVersion >= 4) return ReadIdentityValues(false);
            return MergeAndReady();
        case Step::ReadKeyBlockVersion:
            // The version reply leads on only in application mode; in bootloader mode the run
            // stops here.
            if (m_mode == OTA_MODE_APPLICATION) ReadIdentityValues(true);
            return;
        case Step::ReadAddress:
            return Enter(Step::ReadCrystalTrim);
        case Step::ReadCrystalTrim:
            return Enter(Step::ReadIdentityRoot);
        case Step::ReadIdentityRoot:
            return Enter(Step::ReadEncryptionRoot);
        case Step::ReadEncryptionRoot:
            // An identity check stops after the fourth value, before any merge or mode switch.
            if (EndIdentityCheck()) return;
            // Values from the key block are read in application mode only, and merged now.
            if (m_fromKeyBlock) {
                // From the key block: merge, then switch to the bootloader; a failed merge has
                // already disconnected.
                if (MergeKeys()) SwitchToBootloader();
            } else if (m_mode == OTA_MODE_APPLICATION) {
                // Read by number in application mode, the switch comes without a merge; a
                // bootloader, below, merges and reports ready.
                SwitchToBootloader();
            } else if (m_mode == OTA_MODE_BOOTLOADER) {
                MergeAndReady();
            }
            return;
        case Step::SwitchToBootloader:
            // Ready is posted as soon as the OTA mode command is sent, not on its confirmation;
            // OnOtaModeConfirm only reports the status and idles the run.
            Enter(Step::SetOtaMode);
            PostEvent(EV_BOOTLOADER_READY);
            return;
        case Step::SetOtaMode:
        case Step::StartTransfer:
        case Step::Transferring:
        case Step::TransferComplete:
            return;  // answered by their own handlers
    }
}

// Identity rows name the key request characteristic, but when reading from the key block the
// request goes to the key block request characteristic, so confirmations are matched there.
OtaAttribute CVornikOTA::RequestTarget() const {
    const StepRow& row = RowOf(m_step);
    if (row.request == Request::IdentityValue && m_fromKeyBlock) return OTA_KEY_BLOCK_REQUEST_CHAR;
    return row.characteristic;
}

bool CVornikOTA::Matches(OtaAttribute characteristic, uint16_t handle) const {
    // kAnyCharacteristic accepts a reply on any handle, as used by the Challenge, ReadVersion and
    // ReadAppPosition reads and by the Configure writes.
    return characteristic == kAnyCharacteristic || handle == Handle(characteristic);
}

void CVornikOTA::OnWriteConfirm(uint32_t /*type*/, const WriteConfirm& record) {
    const StepRow& row = RowOf(m_step);
    // Rows without a confirmed handler ignore write confirmations, as do confirmations for another
    // handle; the handler gets the status and message kind with an empty value.
    if (row.confirmed && Matches(RequestTarget(), record.handle)) {
        (this->*row.confirmed)(Answer{record.status, {}, record.messageKind});
    }
}

void CVornikOTA::OnReadConfirm(uint32_t /*type*/, const ReadConfirm& record) {
    // Battery level reads are taken first, whatever the step.
    const uint16_t battery = m_ble.FindBatteryLevelHandle();
    if (battery != 0 && record.handle == battery) {
        OnBatteryLevel(record.value);
        return;
    }
    const StepRow& row = RowOf(m_step);
    // A read answer for the current row goes to its handler with status 0. Any other read sends
    // rows marked strayReadIdles back to Idle (for example, a read reply during Configure) and is
    // ignored by the rest.
    if (row.read.take && Matches(row.read.from, record.handle)) {
        (this->*row.read.take)(Answer{0, record.value, 0});
    } else if (row.strayReadIdles) {
        m_step = Step::Idle;
    }
}

void CVornikOTA::OnCharacteristicValue(uint32_t /*type*/, const ValueNotification& record) {
    const Expect& notified = RowOf(m_step).notified;
    // A row without a notified handler, or whose characteristic has no handle, yields 0, which no
    // notification matches.
    const uint16_t handle = notified.take ? Handle(notified.from) : 0;
    if (handle != 0 && record.handle == handle) {
        (this->*notified.take)(Answer{0, record.value, 0});
        return;
    }
    // Indications on the Service Changed value handle recorded by ConfigureNext are logged when no
    // step claims them.
    if (m_serviceChangedHandle != 0 && record.handle == m_serviceChangedHandle) {
        PostLog("GATT service changed indication received.", LOG_STATUS);
        // Cleared after the first indication, so later ones are no longer logged.
        m_serviceChangedHandle = 0;
    }
}

}  // namespace mirelo

#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ble/BLEInterface.h"
#include "ble/CharacteristicWalk.h"
#include "ble/GattService.h"
#include "core/BleAddress.h"
#include "core/OtaNotify.h"
#include "engine/OTAObject.h"
#include "engine/bootloader/CsKeysInfo.h"
#include "engine/bootloader/OtaUuids.h"
#include "image/ImageFileHandler.h"

namespace mirelo {

// The upgrade engine for devices with an over-the-air bootloader. A device running its
// application is asked for its identity values, which are merged into the working copy of
// the image, and switched into its bootloader; the engine reconnects, answers the optional
// challenge, fetches the identity values again where the bootloader offers them, and streams
// the image in 20-byte confirmed writes once the controller calls StartImageTransfer.
// Outcomes go out on the event bus. Everything runs on the loop thread.
class CVornikOTA : public IOTAObject {
public:
    // The engine's states; the numbers are those the controller sees through GetState.
    enum State : uint32_t {
        ST_IDLE = 0,
        ST_TRANSFERRING = 5,
        ST_TRANSFER_COMPLETE = 7,
        ST_SET_OTA_MODE = 16,
        ST_START_TRANSFER = 20,
        ST_READ_VERSION = 130,
        ST_CONFIGURE = 131,
        ST_READ_ADDRESS = 132,
        ST_READ_CRYSTAL_TRIM = 133,
        ST_READ_IDENTITY_ROOT = 134,
        ST_READ_ENCRYPTION_ROOT = 135,
        ST_CHALLENGE = 136,
        ST_READ_APP_POSITION = 137,
        ST_SET_APP_POSITION = 138,
        ST_KEY_BLOCK_VERSION = 139,
        ST_KEY_BLOCK_ADDRESS = 140,
        ST_KEY_BLOCK_CRYSTAL_TRIM = 141,
        ST_KEY_BLOCK_IDENTITY_ROOT = 142,
        ST_KEY_BLOCK_ENCRYPTION_ROOT = 143,
    };

    static constexpr size_t kChunkSize = 20;

    // Loads the key database from where the tool looks for it.
    CVornikOTA(CBLEInterface& ble, ImageFileHandler& image);
    CVornikOTA(CBLEInterface& ble, ImageFileHandler& image, const std::string& keyDatabasePath);

    void SetChallengeResponse(uint32_t on) override;
    // A check after an update: a device in its application is asked for its identity values
    // as a run asks for them, then EV_CHECK_DONE is posted instead of switching it into its
    // bootloader. A check posts no outcome.
    void SetIdentityCheck(bool on) { m_identityCheck = on; }
    bool Start() override;
    void Abort() override;
    void OnCharacteristicValue(uint32_t type, const ValueNotification& record) override;
    void OnWriteConfirm(uint32_t type, const WriteConfirm& record) override;
    void OnReadConfirm(uint32_t type, const ReadConfirm& record) override;
    void OnBondRemoved() override;
    uint32_t OnConnectionState(uint32_t state) override;
    void OnTimer() override {}

    uint32_t GetState() const;
    // 0 none, OTA_MODE_BOOTLOADER or OTA_MODE_APPLICATION.
    uint16_t Mode() const { return m_mode; }

    // Tunes the connection and sends the start command; the image follows once the device
    // confirms it.
    void StartImageTransfer();

private:
    using Bytes = std::span<const uint8_t>;

    // The requests of a run, in the order the protocol makes them. A step is the request in
    // flight; the table in VornikOTASteps.cpp tells for each what it sends and what answers it.
    enum class Step : uint8_t {
        Idle,
        Challenge,
        ReadVersion,
        Configure,
        ReadAppPosition,
        SetAppPosition,
        ReadKeyBlockVersion,
        ReadAddress,
        ReadCrystalTrim,
        ReadIdentityRoot,
        ReadEncryptionRoot,
        SwitchToBootloader,
        SetOtaMode,
        StartTransfer,
        Transferring,
        TransferComplete,
    };
    // What a step sends when it begins.
    enum class Request : uint8_t {
        None,
        Read,              // a read of the characteristic
        WriteByte,         // the row's byte
        WriteAppPosition,  // the position the image goes to
        KeyBlockVersion,   // the key block's first word
        IdentityValue,     // by number (the row's byte) or from the key block (the row's key)
        Configure,         // the next configuration write
        Transfer,          // the image's writes, sent by the transfer itself
    };
    // Stands for every characteristic where an answer may come from anywhere.
    static constexpr OtaAttribute kAnyCharacteristic = static_cast<OtaAttribute>(0);
    // One answer the engine takes from the device: a write's status or a value read or notified.
    struct Answer {
        uint16_t status = 0;
        Bytes value;
        uint16_t messageKind = 0;
    };
    using Handler = void (CVornikOTA::*)(const Answer&);
    // Where an answer must come from to be the step's, and who takes it.
    struct Expect {
        OtaAttribute from = kAnyCharacteristic;
        Handler take = nullptr;
    };
    struct StepRow {
        Step step = Step::Idle;
        uint32_t state = ST_IDLE;    // what GetState reports during the step
        uint32_t keyBlockState = 0;  // the same while identity values come from the key block
        Request request = Request::None;
        // The request's target; its write confirmations answer the step.
        OtaAttribute characteristic = kAnyCharacteristic;
        uint8_t byte = 0;           // what WriteByte writes; the value's number for IdentityValue
        const char* key = nullptr;  // the value's key in the key block
        const char* log = nullptr;  // logged as the request goes out
        int32_t logLevel = LOG_STATUS;
        const char* failure = nullptr;  // logged when the step is refused or cannot go on
        Handler confirmed = nullptr;    // takes the write confirmations from `characteristic`
        Expect read = {};               // the read the step waits for
        Expect notified = {};           // the notification the step waits for
        bool strayReadIdles = false;    // a read it does not wait for sends the engine to Idle
    };
    static const StepRow kSteps[];

    // --- run (VornikOTA.cpp) ---
    void Begin();
    void OnBatteryLevel(Bytes value);
    // Logs `text` as an error and disconnects: a read that gave no value ends the run.
    void FailRead(const char* text);
    uint16_t Handle(OtaAttribute characteristic) const;
    void Read(OtaAttribute characteristic);
    void Write(OtaAttribute characteristic, Bytes data);
    void WriteByte(OtaAttribute characteristic, uint8_t value);
    void Disconnect();
    // Posts the run's outcome, once per link: a data confirm still in flight, the complete
    // command's answer or the link's end would otherwise bring a second one.
    void PostOutcome(int32_t kind, int32_t value);

    // --- the step table and its dispatcher (VornikOTASteps.cpp) ---
    static const StepRow& RowOf(Step step);
    // Makes `step` the current one and sends its request.
    void Enter(Step step);
    // The current step was answered: on to the next one the protocol asks for.
    void Advance();
    // Where the current step's request went: the key block request characteristic in place of
    // the key request one while identity values come from the key block.
    OtaAttribute RequestTarget() const;
    bool Matches(OtaAttribute characteristic, uint16_t handle) const;

    // --- configuration, version, application position, switch (VornikOTASetup.cpp) ---
    // Starts the configuration writes; logs the current step's failure text when there is none.
    void StartConfigure();
    // The next configuration write: the service's characteristics, then the service changed
    // indication and the battery level notification where the device has them.
    CharacteristicWalk::Step ConfigureNext();
    void OnConfigureConfirm(const Answer& answer);
    void OnVersionRead(const Answer& answer);
    void OnAppPositionRead(const Answer& answer);
    void OnAppPositionConfirm(const Answer& answer);
    void OnOtaModeConfirm(const Answer& answer);
    void SwitchToBootloader();
    // Ends an identity check once every value was read; false when this is no check.
    bool EndIdentityCheck();
    // Merges the identity values into the working copy; false (reported) when it failed.
    bool MergeKeys();
    // Merges and, on success, lets the controller start the transfer.
    void MergeAndReady();

    // --- identity values and challenge (VornikOTAIdentity.cpp) ---
    // Begins the identity values, by number or from the key block.
    void ReadIdentityValues(bool fromKeyBlock);
    void RequestIdentityValue();
    void WriteKeyBlockRequest(uint16_t offset, uint16_t bytes);
    void OnIdentityConfirm(const Answer& answer);
    void OnKeyBlockConfirm(const Answer& answer);
    void FailIdentityValue();
    void OnIdentityRead(const Answer& answer);
    void OnIdentityNotified(const Answer& answer);
    void TakeIdentityValue(Bytes value, bool notified);
    void OnKeyBlockVersion(const Answer& answer);
    void OnChallengeRead(const Answer& answer);
    void OnChallengeConfirm(const Answer& answer);

    // --- image transfer (VornikOTATransfer.cpp) ---
    bool SendNextChunk();
    void CompleteTransfer();
    void OnStartConfirm(const Answer& answer);
    void OnDataConfirm(const Answer& answer);
    void OnCompleteConfirm(const Answer& answer);
    void OnTransferStatus(const Answer& answer);

    CBLEInterface& m_ble;
    ImageFileHandler& m_image;
    uint32_t m_challengeResponse = 0;
    bool m_identityCheck = false;
    uint8_t m_appPosition = 0;
    uint16_t m_mode = 0;
    Step m_step = Step::Idle;
    bool m_fromKeyBlock = false;  // identity values come from the key block
    uint8_t m_otaVersion = 0;
    bool m_reconnectExpected = false;
    // Reconnections after a switch to the bootloader; a device that keeps coming back in its
    // application would otherwise be switched for ever.
    int m_switchReconnects = 0;
    static constexpr int kMaxSwitchReconnects = 3;
    static constexpr const char* kCachedDatabaseText =
        "After the switch to its bootloader the device's database may be bluetoothd's cached "
        "copy of the one it had before (the device is paired, and bluetoothd keeps its "
        "database). Nothing was written. Set \"Cache = no\" in section [GATT] of "
        "/etc/bluetooth/main.conf and restart bluetoothd, or remove the device's pairing, then "
        "try again.";
    // Set by Abort and when the host stops (a suspend): the link that then ends was ended by
    // the tool, not by a restarting device.
    bool m_linkEndedByTool = false;
    bool m_outcomePosted = false;  // on the current link
    BleAddress m_savedDevice;
    BleUuid m_serviceUuid;
    GattService m_table;
    CharacteristicWalk m_walk;  // through the table's characteristics
    CCsKeysInfo m_keys;
    bool m_indicationsConfigured = false;
    bool m_batteryNotificationsConfigured = false;
    uint16_t m_serviceChangedHandle = 0;
};

}  // namespace mirelo

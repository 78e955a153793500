#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ble/BLEInterface.h"
#include "ble/CharacteristicWalk.h"
#include "ble/GattService.h"
#include "core/BleAddress.h"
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
    bool Start() override;
    void Abort() override;
    void OnCharacteristicValue(uint32_t type, const ValueNotification& record) override;
    void OnWriteConfirm(uint32_t type, const WriteConfirm& record) override;
    void OnReadConfirm(uint32_t type, const ReadConfirm& record) override;
    void OnBondRemoved() override;
    uint32_t OnConnectionState(uint32_t state) override;
    void OnTimer() override {}

    uint32_t GetState() const { return m_state; }
    // 0 none, OTA_MODE_BOOTLOADER or OTA_MODE_APPLICATION.
    uint16_t Mode() const { return m_mode; }

    // Tunes the connection and sends the start command; the image follows once the device
    // confirms it.
    void StartImageTransfer();

private:
    using Bytes = std::span<const uint8_t>;
    enum class Delivery { Read, Notification };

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

    // --- state machine (VornikOTAAdvance.cpp) ---
    void Advance();
    void AdvanceFromIdle();
    void AdvanceFromAppPosition();
    void AdvanceFromSetAppPosition();
    // The next configuration write: the service's characteristics, then the service changed
    // indication and the battery level notification where the device has them.
    CharacteristicWalk::Step ConfigureNext();
    void SwitchToBootloader();
    // Merges the identity values into the working copy; false (reported) when it failed.
    bool MergeKeys();
    // Merges and, on success, lets the controller start the transfer.
    void MergeAndReady();
    void OnConfigureConfirm(const WriteConfirm& record);
    void OnAppPositionRead(Bytes value);
    void OnSetAppPositionConfirm(const WriteConfirm& record);

    // --- identity values and challenge (VornikOTAIdentity.cpp) ---
    void RequestKey(const char* name);
    void OnKeyRequestConfirm(const WriteConfirm& record);
    void FailKeyRequest();
    // True when the value was the one the state waits for (taken or refused).
    bool TakeIdentityValue(Bytes value, Delivery delivery);
    void OnKeyBlockVersion(Bytes value);
    void OnChallengeRead(Bytes value);
    void OnChallengeConfirm(const WriteConfirm& record);

    // --- image transfer (VornikOTATransfer.cpp) ---
    bool SendNextChunk();
    void CompleteTransfer();
    void OnStartConfirm(const WriteConfirm& record);
    void OnDataConfirm(const WriteConfirm& record);
    void OnCompleteConfirm(const WriteConfirm& record);
    void OnTransferStatus(Bytes value);

    CBLEInterface& m_ble;
    ImageFileHandler& m_image;
    uint32_t m_challengeResponse = 0;
    uint8_t m_appPosition = 0;
    uint16_t m_mode = 0;
    uint32_t m_state = ST_IDLE;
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

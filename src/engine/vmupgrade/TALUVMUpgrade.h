#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ble/CharacteristicWalk.h"
#include "ble/GattService.h"
#include "core/BleAddress.h"
#include "engine/EngineTimer.h"
#include "engine/OTAObject.h"
#include "engine/vmupgrade/TaluProtocol.h"

namespace mirelo {

class CBLEInterface;
class ImageFileHandler;

// The VM upgrade engine. It speaks the vendor command channel over two characteristics of the
// device's TALU service (packets written into the command characteristic, answers notified
// through the response characteristic) and runs the VM upgrade protocol in it: open the VM
// upgrade connection, sync, start with a battery check, serve the device's data requests,
// validation with back-off, the device's reboot and reconnection, commit and completion.
// Everything runs on the loop thread; outcomes go out as EV_UPGRADE_STATUS on the event bus.
// The engine keeps its state across the device's reboot and never deletes itself.
class CTALUVMUpgrade : public IOTAObject {
public:
    // Non-owning: the controller (for the engine timer), the connection manager and the image.
    // `minBatteryMv` is the lowest battery level accepted at start; 0 accepts every level.
    CTALUVMUpgrade(IEngineTimer& controller, CBLEInterface& ble, ImageFileHandler& image,
                   int32_t minBatteryMv);
    CTALUVMUpgrade(const CTALUVMUpgrade&) = delete;
    CTALUVMUpgrade& operator=(const CTALUVMUpgrade&) = delete;

    void SetChallengeResponse(uint32_t /*on*/) override {}
    // A check after an update: the engine opens the VM upgrade connection, posts EV_CHECK_DONE
    // with the device's answer and closes the connection again, sending nothing else; it
    // posts no outcome.
    void SetConnectCheck(bool on) { m_connectCheck = on; }
    // False unless connected to a device with the TALU service and idle; otherwise begins
    // the notification set-up.
    bool Start() override;
    void Abort() override;
    void OnCharacteristicValue(uint32_t type, const ValueNotification& record) override;
    void OnWriteConfirm(uint32_t type, const WriteConfirm& record) override;
    void OnReadConfirm(uint32_t /*type*/, const ReadConfirm& /*record*/) override {}
    void OnBondRemoved() override {}
    uint32_t OnConnectionState(uint32_t state) override;
    void OnTimer() override;

    // The protocol state (VMU_IDLE and so on).
    int32_t State() const { return m_nState; }

private:
    static constexpr uint32_t kUntilEnd = 0xFFFFFFFF;  // a data request for the rest of the image

    // --- the channel ---

    // True when the selected device has the TALU service (then copied into m_taluService).
    bool FindTaluService();
    // Value handles in the live database; 0 when missing.
    uint16_t GetCommandHandle() const;
    uint16_t GetResponseHandle() const;
    bool StartNotificationSetup();
    void SendVmUpgradeConnect();
    void SendVmUpgradeDisconnect();
    void SendRegisterNotification();
    void SendControlAck(uint8_t status);
    void SendUpgradeMessage(uint8_t opcode, std::span<const uint8_t> payload = {});
    // Writes a vendor packet: vendor id, `command`, then `payload`.
    void SendCommand(uint16_t command, std::span<const uint8_t> payload = {});
    // Checks an upgrade message's length and hands it to the handler of its opcode.
    void OnUpgradeMessage(std::span<const uint8_t> message);
    void OnAcknowledgement(uint16_t command, std::span<const uint8_t> payload);

    // --- the protocol: acknowledgements of the host's commands ---

    void OnConnectAck(uint8_t status);
    void OnRegisterAck(uint8_t status);
    void OnControlAck(uint8_t status);
    void OnDisconnectAck(uint8_t status);

    // --- the protocol: upgrade messages from the device ---

    void OnSyncCfm(std::span<const uint8_t> p);
    void OnStartCfm(std::span<const uint8_t> p);
    void OnDataBytesReq(std::span<const uint8_t> p);
    void OnIsValidationDoneCfm(std::span<const uint8_t> p);
    void OnTransferCompleteInd();
    void OnCommitReq();
    void OnCompleteInd();
    void OnErrorWarnInd(std::span<const uint8_t> p);
    void OnAbortCfm();
    void OnUnsupportedMessage(uint8_t opcode);

    // Sends the next data packet of the current request; false when the image could not be
    // read, and the run is then being aborted.
    bool SendDataPacket();
    // Moves the image forward to byte `target`, at most its end; false when it cannot get
    // there (then the run is aborted).
    bool SeekImage(uint32_t target);
    // Logs that the image cannot be read at the current byte and aborts the run.
    void FailImageRead();
    // The device's restart after the transfer: reconnect, or continue on the same link.
    void Reconnect();
    // Sends UPGRADE_ABORT_REQ; the device's confirmation leads to the VM upgrade disconnect.
    void BeginAbort();
    // Leaves the run at once with `kind`: rewinds the image, goes idle and posts the outcome.
    void EndRun(int32_t kind, int32_t value);
    void RewindImage();
    void ArmTimer(uint32_t periodMs);
    // Asks the connection manager to drop the link (acts only while connected).
    void RequestDisconnection();
    bool LinkConnected() const;

    void Log(int32_t level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    IEngineTimer* m_pController;
    CBLEInterface* m_pBLE;
    ImageFileHandler* m_pImage;
    BleAddress m_deviceAddress;
    int32_t m_nMinBatteryMv;
    bool m_serviceFound = false;
    int32_t m_nState = VMU_IDLE;
    uint32_t m_nSyncId = 0;
    uint32_t m_nBytesRemaining = 0;  // kUntilEnd: up to the end of the image
    uint32_t m_nRequestPosition = 0;
    bool m_bLastPacket = false;
    // The byte offset of the next unread image byte, kept here because the image's own
    // position counts words after a read of an XUV image while seeks take byte offsets.
    uint32_t m_nImagePosition = 0;
    GattService m_taluService;
    CharacteristicWalk m_walk;  // through the TALU service's characteristics
    bool m_bTimerArmed = false;
    bool m_outcomePosted = false;  // on the current link
    bool m_connectCheck = false;
};

}  // namespace mirelo

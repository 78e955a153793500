#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/BleAddress.h"
#include "sim/DeviceModel.h"
#include "sim/VmUpgradeSettings.h"
#include "sim/VmUpgradeTransfer.h"

namespace mirelo::sim {

struct VmUpgradeMessage;

// A device upgraded by the VM upgrade method: it offers the vendor command service and plays
// the device's side of the upgrade protocol. It pulls the image with data requests that follow
// its request plan, validates with back-off rounds, restarts, and after the reconnection
// resumes at point 3 towards commit. Every host message is acknowledged. Its fault knobs
// (VmUpgradeFaults) make it fail in each way the host must handle.
class VmUpgradeDevice : public DeviceModel {
public:
    using Settings = VmUpgradeSettings;

    // One acknowledgement the host sent for an upgrade message of the device.
    struct HostAck {
        uint8_t opcode = 0;
        uint8_t status = 0;
        bool operator==(const HostAck&) const = default;
    };

    static constexpr uint32_t kRestartDelayMs = 500;  // transfer complete response to restart
    static constexpr uint32_t kRestartDowntimeMs = 1000;
    static constexpr uint16_t kValidationBackoffMs = 500;

    explicit VmUpgradeDevice(Settings settings);

    // Reads this type's fleet-file fields (the address gives it nothing to derive).
    static bool ParseSettings(const nlohmann::json& entry, const BleAddress& address,
                              Settings& settings, std::string& error);

    static CharRef CommandChar();
    static CharRef ResponseChar();

    std::vector<ServiceLayout> Services() const override;
    void OnConnected() override;
    void OnDisconnected() override;
    AttResult OnRead(const CharRef& ch) override;
    AttResult OnWrite(const CharRef& ch, const std::vector<uint8_t>& value) override;

    // The image bytes received in the current or last transfer, in order, and in how many data
    // packets they came.
    const std::vector<uint8_t>& Received() const { return m_transfer.Received(); }
    uint32_t Chunks() const { return m_transfer.Chunks(); }
    // The bytes of `image` that the device's data requests named (requests the host refused
    // excluded), in order; what it should have received.
    std::vector<uint8_t> AskedFor(const std::vector<uint8_t>& image) const {
        return m_transfer.AskedFor(image);
    }
    bool ReceivedWhatItAskedFor(const std::vector<uint8_t>& image) const {
        return Received() == AskedFor(image);
    }
    const std::vector<HostAck>& HostAcks() const { return m_hostAcks; }
    // 0: start from the beginning; 3: the data is in and the device restarted.
    uint8_t ResumePoint() const { return m_resumePoint; }

private:
    // Where the device is in the upgrade on the current link.
    enum class Stage {
        Idle,
        Synced,
        Started,           // start confirmed, waiting for the start data request
        Requesting,        // a data request is being served
        Validating,        // all data in, answering validation requests
        TransferComplete,  // transfer complete indicated
        Resumed,           // start confirmed at resume point 3
        Committing,        // commit requested
    };
    // A device message the host is to acknowledge; `request` is the index of a data request of
    // the transfer.
    struct Awaiting {
        uint8_t opcode = 0;
        std::optional<size_t> request;
    };
    struct Fired {
        bool refuseWrite = false;
        bool dropLink = false;
        bool noAnswer = false;
        bool wrongLength = false;
        bool errorIndication = false;
        std::vector<bool> extraMessages;
    };

    bool Intercept(VmUpgradeStep step, AttResult& result);
    bool Reached(const VmUpgradeStepMatch& match, VmUpgradeStep step) const;
    bool SendFaultMessages(VmUpgradeStep step);

    void OnVmUpgradeConnect();
    void OnVmUpgradeDisconnect();
    void OnRegister(const std::vector<uint8_t>& payload);
    void OnHostAck(const std::vector<uint8_t>& payload);
    void OnUpgradeMessage(const VmUpgradeMessage& message);
    uint8_t Check(VmUpgradeStep step, const std::vector<uint8_t>& payload) const;
    void Answer(VmUpgradeStep step, const std::vector<uint8_t>& payload);
    void OnSyncReq(uint32_t syncId);
    void OnStartReq();
    void OnValidationReq();
    void BeginTransfer();
    void SendNextRequest();
    void ApplyImage();
    void EndUpgrade(const char* outcome);
    void FinishTransfer(const char* outcome);
    void ResetLink();

    void SendAck(uint16_t command, uint8_t status);
    void SendMessage(uint8_t opcode, std::vector<uint8_t> payload,
                     std::optional<size_t> request = std::nullopt);
    // The payload the device sends with `opcode` when a fault knob adds the message.
    std::vector<uint8_t> PayloadOf(uint8_t opcode) const;
    std::vector<uint8_t> StartCfmPayload(uint8_t status) const;

    Settings m_settings;
    Fired m_fired;
    bool m_channelSilent = false;  // the noConnectAfterUpdate fault has fired

    // The current link.
    bool m_vmUpgradeConnected = false;
    bool m_registered = false;  // upgrade messages go out as event notifications
    Stage m_stage = Stage::Idle;
    std::deque<Awaiting> m_awaiting;

    // Kept across links and restarts.
    uint8_t m_resumePoint = 0;
    uint32_t m_syncId = 0;
    bool m_transferOpen = false;   // started and not yet reported through DumpTransfer
    int m_completedTransfers = 0;  // in the device's life, for the dump's report
    uint8_t m_resumePointUsed = 0;
    VmUpgradeTransfer m_transfer;
    uint32_t m_validationRounds = 0;
    std::vector<HostAck> m_hostAcks;
};

}  // namespace mirelo::sim

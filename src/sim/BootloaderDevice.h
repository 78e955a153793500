#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/BleAddress.h"
#include "sim/BootloaderChallenge.h"
#include "sim/BootloaderGatt.h"
#include "sim/BootloaderImageCheck.h"
#include "sim/BootloaderKeyBlock.h"
#include "sim/BootloaderSettings.h"
#include "sim/BootloaderTransfer.h"
#include "sim/DeviceModel.h"

namespace mirelo::sim {

// A device upgraded by the bootloader method. In application mode it offers the application
// OTA service (version, application position, identity values by numbered request or from its
// key block), a Battery service and Service Changed; the OTA mode command restarts it into
// its bootloader. The bootloader offers the bootloader OTA service: an optional AES challenge,
// identity values on request (OTA version 4 or more), the application position, and the image
// transfer, which it checks before it restarts into the new image.
class BootloaderDevice : public DeviceModel {
public:
    using Settings = BootloaderSettings;

    // ATT statuses it answers with.
    static constexpr uint16_t kStatusInvalidHandle = 0x01;  // a characteristic it lacks now
    static constexpr uint16_t kStatusReadNotPermitted = 0x02;
    static constexpr uint16_t kStatusWriteNotPermitted = 0x03;  // also: nothing to answer or end
    static constexpr uint16_t kStatusInvalidOffset = 0x07;      // key block request past its end
    static constexpr uint16_t kStatusNotAuthorised = 0x08;      // start without a correct answer
    static constexpr uint16_t kStatusInvalidLength = 0x0D;
    static constexpr uint16_t kStatusValueNotAllowed = 0x13;
    static constexpr uint16_t kStatusChallengeWrong = 0x80;
    static constexpr uint16_t kStatusImageTooBig = 0x81;
    static constexpr uint16_t kStatusImageCorrupted = 0x82;
    static constexpr uint16_t kStatusBatteryLow = 0x83;
    // Transfer statuses notified on the transfer control characteristic.
    static constexpr uint8_t kTransferComplete = 4;
    static constexpr uint8_t kTransferFailed = 5;
    // Commands written to the transfer control characteristic.
    static constexpr uint8_t kCommandStart = 2;
    static constexpr uint8_t kCommandComplete = 4;

    // A restart follows the command that causes it after this delay, so that the command's
    // answer and notifications go out first; the device is then silent for the downtime.
    static constexpr uint32_t kRestartDelayMs = 250;
    static constexpr uint32_t kRestartDowntimeMs = 1000;

    static bool ParseSettings(const nlohmann::json& entry, const BleAddress& address,
                              Settings& settings, std::string& error);

    explicit BootloaderDevice(Settings settings);

    std::vector<ServiceLayout> Services() const override;
    void OnDisconnected() override;
    AttResult OnRead(const CharRef& ch) override;
    AttResult OnWrite(const CharRef& ch, const std::vector<uint8_t>& value) override;
    void OnConfigured(const CharRef& ch, uint16_t value) override;

    bool InBootloader() const { return m_mode == Settings::Mode::Bootloader; }

private:
    using Step = BootloaderStep;
    using Char = BootloaderGatt::Char;

    // The step a write asks for, or the status that refuses a malformed one.
    bool WriteStep(Char which, const std::vector<uint8_t>& value, Step& step,
                   uint16_t& refusal) const;
    // The answer of a fault that keeps the device from answering at all.
    std::optional<AttResult> Interrupt(Step step, uint32_t offset);
    // The status of a fault that refuses the step.
    std::optional<uint16_t> Refusal(Step step, uint32_t offset) const;
    std::vector<uint8_t> ReadValue(Step step);
    uint16_t Act(Step step, const std::vector<uint8_t>& value);
    uint16_t RequestIdentity(Step step);
    uint16_t RequestFromKeyBlock(const std::vector<uint8_t>& request);
    uint16_t TakeData(const std::vector<uint8_t>& chunk, uint32_t offset);
    // The check of the image received, for a device that expects an EEPROM image.
    std::optional<BootloaderImageCheck::Result> CheckImage() const;
    // The complete command: the image checked, the transfer ended, the answer.
    uint16_t Complete();
    // Ends the transfer after the complete command answered with `status`.
    void Conclude(uint16_t status, const std::optional<BootloaderImageCheck::Result>& check);
    void Finish(const std::string& outcome,
                const std::optional<BootloaderImageCheck::Result>& check);
    void ScheduleRestart(Settings::Mode into);
    // The after-update fault of a device that restarted into the image it took.
    void RunFaultyImage();

    std::vector<uint8_t> IdentityValue(BootloaderValue value) const;
    // The value cut or padded when the wrong-length fault names it.
    std::vector<uint8_t> Shaped(BootloaderValue value, std::vector<uint8_t> bytes) const;
    bool ChallengeOpen() const;
    AttResult Answer(uint16_t status, std::vector<uint8_t> value = {}) const;
    void NotifyTransferStatus(uint8_t status);

    Settings m_settings;
    BootloaderGatt m_gatt;
    Settings::Mode m_mode;
    uint8_t m_appPosition;
    std::optional<uint8_t> m_nextAppPosition;  // written in the bootloader for the new image
    std::optional<BootloaderKeyBlock> m_keyBlock;
    std::optional<BootloaderChallenge> m_challenge;
    bool m_challengePassed = false;
    std::optional<BootloaderValue> m_requested;  // bootloader: the value the next read gives
    BootloaderTransfer m_transfer;
    int m_completedTransfers = 0;   // in the device's life, for the dump's report
    bool m_statusNotified = false;  // the transfer-status fault has fired in this transfer
    bool m_restartPending = false;
    bool m_databaseChanged = false;  // restarted since Service Changed was last indicated
    bool m_imageFaulty = false;      // took an image it does not run properly (a fault knob)
};

}  // namespace mirelo::sim

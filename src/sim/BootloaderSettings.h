#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/SimKeyDatabase.h"

namespace mirelo::sim {

// The values that make a device who it is; an upgrade must leave them unchanged.
struct BootloaderIdentity {
    std::array<uint8_t, 6> address{};  // least significant byte first, as sent over the air
    uint8_t crystalTrim = 0;
    std::array<uint16_t, 8> identityRoot{};  // word 0 first
    std::array<uint16_t, 8> encryptionRoot{};
};

// What the device is asked to do, as fault knobs name it.
enum class BootloaderStep {
    ReadBattery,
    ReadVersion,
    ReadAppPosition,
    ReadChallenge,
    ReadIdentity,  // bootloader: the read of a requested identity value
    SetAppPosition,
    OtaMode,
    RequestAddress,
    RequestCrystalTrim,
    RequestIdentityRoot,
    RequestEncryptionRoot,
    KeyBlockRequest,
    ChallengeAnswer,
    Start,
    Data,
    Complete,
};

// A value the device sends, as the wrong-length knob names it.
enum class BootloaderValue {
    Address,
    CrystalTrim,
    IdentityRoot,
    EncryptionRoot,
    KeyBlockVersion,
    Challenge,
    Version,
    AppPosition,
    BatteryLevel,
};

// A step, and for Data the transfer offset in bytes from which it applies.
struct BootloaderStepMatch {
    BootloaderStep step = BootloaderStep::Start;
    uint32_t offset = 0;
};

struct BootloaderFaults {
    // Where the bootloader finds its battery too low: its data writes or its complete command
    // are answered 0x83.
    enum class BatteryLow { None, Data, Complete };
    BatteryLow batteryLow = BatteryLow::None;

    struct RefuseWrite {
        BootloaderStepMatch match;
        uint8_t status = 0;
    };
    std::optional<RefuseWrite> refuseWrite;

    struct WrongLength {
        BootloaderValue value = BootloaderValue::Address;
        uint8_t length = 0;
    };
    std::optional<WrongLength> wrongLength;

    // The device drops the link (supervision timeout) instead of answering.
    std::optional<BootloaderStepMatch> dropLink;
    // The device never answers.
    std::optional<BootloaderStepMatch> noAnswer;
    // The device does not restart on the OTA mode command nor after a good transfer.
    bool noRestart = false;
    // After a restart the device stays silent.
    bool noReconnect = false;
    // Every answer comes this much later.
    uint32_t slowMs = 0;

    // A transfer status notified on the transfer control characteristic: during the transfer
    // once `offset` bytes have arrived, or without an offset in place of the status that
    // follows the complete command.
    struct TransferStatus {
        uint8_t status = 0;
        std::optional<uint32_t> offset;
    };
    std::optional<TransferStatus> transferStatus;

    // How a device that took a good image runs it after its restart: properly, or it comes
    // back in its bootloader, without the application's service, or with another crystal
    // trim than it had.
    enum class AfterUpdate { Runs, Bootloader, NoApplicationService, ChangedCrystalTrim };
    AfterUpdate afterUpdate = AfterUpdate::Runs;
};

struct BootloaderSettings {
    enum class KeyAccess { Request, KeyBlock };
    enum class Mode { Application, Bootloader };

    BootloaderIdentity identity;
    KeyAccess keyAccess = KeyAccess::Request;
    uint16_t keyBlockVersion = 3;
    // The key block layout of `keyBlockVersion` from the key database (key block access only);
    // empty, the block holds only its version.
    std::vector<SimKey> keyLayout;
    Mode startMode = Mode::Application;
    uint8_t otaVersion = 5;
    uint8_t bootloaderOtaVersion = 5;
    uint8_t appPosition = 1;
    uint8_t batteryLevel = 90;  // percent; 0 is low
    std::optional<std::array<uint8_t, 16>> challengeKey;
    bool expectsEeprom = false;
    // The bootloader keeps the Battery service at the application's handles (see
    // BootloaderGatt).
    bool bootloaderKeepsBatteryRange = false;
    BootloaderFaults faults;
};

}  // namespace mirelo::sim

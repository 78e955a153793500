#pragma once

#include <cstdint>
#include <vector>

#include "sim/GattLayout.h"

namespace mirelo::sim {

// The database a bootloader-method device offers in each of its modes: in its application the
// Generic Attribute, Battery and application OTA services (with the key request or the key
// block request characteristic); in its bootloader the Generic Attribute and bootloader OTA
// services (with the key request characteristic from OTA version 4 on). With
// `bootloaderKeepsBattery` the bootloader also keeps the Battery service at the application's
// handles with the same size, but its level only readable and a presentation format descriptor
// where the application has the level's CCCD: a central that serves a cached database then
// writes the old CCCD handle, which is no CCCD any more.
class BootloaderGatt {
public:
    enum class Char {
        BatteryLevel,
        ServiceChanged,
        Version,
        CurrentApp,
        DataTransfer,
        TransferControl,
        KeyRequest,
        KeyBlockRequest,
        Other,
    };

    BootloaderGatt(bool keyBlock, uint8_t bootloaderOtaVersion, bool bootloaderKeepsBattery)
        : m_keyBlock(keyBlock),
          m_bootloaderOtaVersion(bootloaderOtaVersion),
          m_bootloaderKeepsBattery(bootloaderKeepsBattery) {}

    std::vector<ServiceLayout> Services(bool bootloader) const;
    // Whether the database of that mode holds the characteristic.
    bool Offers(Char which, bool bootloader) const;
    // The characteristic a UUID names.
    static Char Identify(const BleUuid& uuid);

private:
    bool m_keyBlock;
    uint8_t m_bootloaderOtaVersion;
    bool m_bootloaderKeepsBattery;
};

}  // namespace mirelo::sim

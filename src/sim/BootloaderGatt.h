#pragma once

#include <cstdint>
#include <vector>

#include "sim/GattLayout.h"

namespace mirelo::sim {

// The database a bootloader-method device offers in each of its modes: in its application the
// Generic Attribute, Battery and application OTA services (with the key request or the key
// block request characteristic); in its bootloader the Generic Attribute and bootloader OTA
// services (with the key request characteristic from OTA version 4 on).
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

    BootloaderGatt(bool keyBlock, uint8_t bootloaderOtaVersion)
        : m_keyBlock(keyBlock), m_bootloaderOtaVersion(bootloaderOtaVersion) {}

    std::vector<ServiceLayout> Services(bool bootloader) const;
    // Whether the database of that mode holds the characteristic.
    bool Offers(Char which, bool bootloader) const;
    // The characteristic a UUID names.
    static Char Identify(const BleUuid& uuid);

private:
    bool m_keyBlock;
    uint8_t m_bootloaderOtaVersion;
};

}  // namespace mirelo::sim

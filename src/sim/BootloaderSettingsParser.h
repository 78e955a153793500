#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "core/BleAddress.h"
#include "sim/BootloaderSettings.h"

namespace mirelo::sim {

// Reads the fleet-file fields of a bootloader-method device. Fields left out keep their
// defaults; the identity values default to values derived from the device's address.
class BootloaderSettingsParser {
public:
    // `entry` is the device's whole fleet entry; only this type's fields and its `faults` are
    // read. False with an error naming the field when one is malformed.
    static bool Parse(const nlohmann::json& entry, const BleAddress& address,
                      BootloaderSettings& settings, std::string& error);

    // The identity of a device whose fleet entry names none: its own address, and a crystal
    // trim and roots that follow from the address.
    static BootloaderIdentity DefaultIdentity(const BleAddress& address);
};

}  // namespace mirelo::sim

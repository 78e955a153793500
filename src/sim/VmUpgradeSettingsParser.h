#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "sim/VmUpgradeSettings.h"

namespace mirelo::sim {

// Reads the fleet-file fields of a VM-upgrade device: batteryMv, requestPlan,
// validationRounds and faults. Fields left out keep their defaults.
class VmUpgradeSettingsParser {
public:
    // `entry` is the device's whole fleet entry; only this type's fields are read. False with an
    // error naming the field when one is malformed or a fault is unknown.
    static bool Parse(const nlohmann::json& entry, VmUpgradeSettings& settings, std::string& error);
};

}  // namespace mirelo::sim

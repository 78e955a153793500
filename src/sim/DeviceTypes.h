#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/BleAddress.h"
#include "sim/DeviceModel.h"
#include "sim/PeripheralConfig.h"

namespace mirelo::sim {

// One kind of simulated device a fleet file can name in `type`.
struct DeviceType {
    const char* name;
    uint16_t appearance;  // unless the entry gives one
    Security security;    // unless the entry gives one
    // Reads the type's own fields of the entry (its `faults` included) and makes the model;
    // nullptr, with the error naming the field, when a field is wrong.
    std::unique_ptr<DeviceModel> (*make)(const nlohmann::json& entry, const BleAddress& address,
                                         std::string& error);
};

// The table of device types: "bootloader", "vmupgrade", "plain", "keyboard".
class DeviceTypes {
public:
    // nullptr when there is no such type.
    static const DeviceType* Find(std::string_view name);
    // The names, quoted and separated by commas, for error texts.
    static std::string Names();
};

}  // namespace mirelo::sim

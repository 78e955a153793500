/*
 * Maps the `type` text of a fleet entry to the kind of simulated device that builds its model.
 * Each row pairs a name with a default appearance and security and a Make instantiation. Make
 * parses the model's own settings from the entry and constructs the model only when parsing
 * succeeds. Find scans the table in order; Names lists it for error texts.
 */
#include "sim/DeviceTypes.h"

#include "sim/BootloaderDevice.h"
#include "sim/KeyboardDevice.h"
#include "sim/PlainSensorDevice.h"
#include "sim/VmUpgradeDevice.h"

namespace mirelo::sim {

namespace {

constexpr uint16_t kKeyboardAppearance = 961;

template <class Model>
std::unique_ptr<DeviceModel> Make(const nlohmann::json& entry, const BleAddress& address,
                                  std::string& error) {
    // Settings start from the struct's defaults, so fields the entry leaves out keep them.
    typename Model::Settings settings;
    // On failure the error text comes from ParseSettings.
    if (!Model::ParseSettings(entry, address, settings, error)) return nullptr;
    return std::make_unique<Model>(std::move(settings));
}

// A new type needs a model with a Settings struct, its static ParseSettings and a constructor
// from Settings, and a line here.
constexpr DeviceType kTypes[] = {
    {"bootloader", 0, Security::None, &Make<BootloaderDevice>},
    {"vmupgrade", 0, Security::None, &Make<VmUpgradeDevice>},
    {"plain", 0, Security::None, &Make<PlainSensorDevice>},
    {"keyboard", kKeyboardAppearance, Security::Passkey, &Make<KeyboardDevice>},
};

}  // namespace

const DeviceType* DeviceTypes::Find(std::string_view name) {
    for (const DeviceType& type : kTypes) {
        if (name == type.name) return &type;
    }
    return nullptr;
}

std::string DeviceTypes::Names() {
    std::string names;
    for (const DeviceType& type : kTypes) {
        // The separator goes before every name but the first, giving "bootloader", "vmupgrade",
        // "plain", "keyboard".
        names += std::string(names.empty() ? "" : ", ") + "\"" + type.name + "\"";
    }
    return names;
}

}  // namespace mirelo::sim

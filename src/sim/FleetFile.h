#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/DeviceModel.h"
#include "sim/PeripheralConfig.h"
#include "sim/SimDongle.h"
#include "sim/SimHostSettings.h"

namespace mirelo::sim {

// One device of a fleet: its type, its radio side and its model.
struct FleetDevice {
    std::string type;
    PeripheralConfig config;
    std::unique_ptr<DeviceModel> model;
};

// What a fleet file describes: the devices, and the knobs of the host and the dongle.
struct Fleet {
    SimHostSettings host;
    SimDongle::Settings dongle;
    std::vector<FleetDevice> devices;
};

// Reads fleet files: a JSON object with a `devices` list and an optional `radio` object. Each
// device gives its common fields (`name`, `address`, `type`, `appearance`,
// `advertisingIntervalMs`, `security`, `connectStatus`, `connectSilent`); the fields of its
// type and its `faults` are read by its model. A refused file names itself, the device and
// the field.
class FleetFile {
public:
    // Reads the file into `fleet`, whose host and dongle settings keep what the file leaves
    // out. False with the reason in `error`.
    static bool Load(const std::filesystem::path& file, Fleet& fleet, std::string& error);
    // The same for fleet text; `source` names it in errors.
    static bool Parse(const std::string& text, const std::string& source, Fleet& fleet,
                      std::string& error);
    // The built-in fleet: two bootloader devices (key requests; key block), one VM-upgrade
    // device, one plain sensor and one keyboard.
    static const char* DefaultText();
};

}  // namespace mirelo::sim

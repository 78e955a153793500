#include "sim/FleetFile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/BleAddress.h"
#include "sim/DeviceTypes.h"
#include "sim/FleetFields.h"
#include "sim/FleetGenerator.h"

namespace mirelo::sim {

namespace {

using nlohmann::json;

constexpr uint32_t kLongestMs = 24 * 60 * 60 * 1000;  // a day
// Advertising intervals a device may use: 20 ms to 10.24 s.
constexpr uint32_t kShortestAdvertising = 20;
constexpr uint32_t kLongestAdvertising = 10240;
constexpr size_t kLongestSerial = 32;

bool ParseRadio(const json& radio, Fleet& fleet, std::string& error) {
    if (!radio.is_object()) {
        error = "radio: expected an object";
        return false;
    }
    FleetFields fields(radio, "radio.", error);
    SimHostSettings& host = fleet.host;
    SimDongle::Settings& dongle = fleet.dongle;
    if (!fields.OnlyKnown({"initFails", "startFails", "initConfirm", "hostFailure",
                           "hostFailureAfterMs", "scanDurationMs", "operatorTypesAfterMs",
                           "operatorMistakes", "dongle", "dongleSerial", "unplugAfterMs",
                           "suspendAfterMs", "resumeAfterMs"}) ||
        !fields.Flag("initFails", host.initFails) || !fields.Flag("startFails", host.startFails) ||
        !fields.Number<uint32_t>("initConfirm", 0, UINT32_MAX, host.initConfirm) ||
        !fields.NumberOrNull<uint32_t>("hostFailure", 0, UINT32_MAX, host.hostFailure) ||
        !fields.Number<uint32_t>("hostFailureAfterMs", 0, kLongestMs, host.hostFailureAfterMs) ||
        !fields.Number<uint32_t>("scanDurationMs", 0, kLongestMs, host.scanDurationMs) ||
        !fields.NumberOrNull<uint32_t>("operatorTypesAfterMs", 0, kLongestMs,
                                       host.operatorTypesAfterMs) ||
        !fields.Number<uint32_t>("operatorMistakes", 0, 1000, host.operatorMistakes) ||
        !fields.Choice<SimDongle::Presence>("dongle",
                                            {{"present", SimDongle::Presence::Present},
                                             {"absent", SimDongle::Presence::Absent},
                                             {"noDriver", SimDongle::Presence::NoDriver},
                                             {"busy", SimDongle::Presence::Busy}},
                                            dongle.presence) ||
        !fields.Text("dongleSerial", dongle.serial) ||
        !fields.NumberOrNull<uint32_t>("unplugAfterMs", 0, kLongestMs, dongle.unplugAfterMs) ||
        !fields.NumberOrNull<uint32_t>("suspendAfterMs", 0, kLongestMs, dongle.suspendAfterMs) ||
        !fields.NumberOrNull<uint32_t>("resumeAfterMs", 0, kLongestMs, dongle.resumeAfterMs)) {
        return false;
    }
    // The serial names the dongle's pairing store file.
    const bool serialSafe =
        !dongle.serial.empty() && dongle.serial.size() <= kLongestSerial &&
        std::all_of(dongle.serial.begin(), dongle.serial.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        });
    if (!serialSafe) {
        return fields.Fail("dongleSerial", "expected 1 to 32 letters, digits, '-' or '_'");
    }
    return true;
}

// The common fields of one device entry, then its type's fields through its model.
bool ParseDevice(const json& entry, const std::vector<FleetDevice>& earlier, FleetDevice& device,
                 std::string& error) {
    if (!entry.is_object()) {
        error = "expected an object";
        return false;
    }
    FleetFields fields(entry, "", error);
    PeripheralConfig& config = device.config;

    if (fields.Has("name") && !entry["name"].is_null()) {
        std::string name;
        if (!fields.Text("name", name)) return false;
        config.name = name;
    }
    std::string address;
    if (!fields.Has("address")) return fields.Fail("address", "missing");
    if (!fields.Text("address", address) || !ParseAddressText(address, config.address)) {
        return fields.Fail("address", "expected six hex pairs such as \"00:02:5b:00:a5:a5\"");
    }
    const auto same = std::find_if(earlier.begin(), earlier.end(), [&](const FleetDevice& d) {
        return SameDevice(d.config.address, config.address);
    });
    if (same != earlier.end()) {
        return fields.Fail(
            "address", "also the address of device " + std::to_string(same - earlier.begin() + 1));
    }
    if (!fields.Has("type")) return fields.Fail("type", "missing");
    const DeviceType* type = nullptr;
    if (!fields.Text("type", device.type) || !(type = DeviceTypes::Find(device.type))) {
        return fields.Fail("type", "expected one of " + DeviceTypes::Names());
    }
    config.appearance = type->appearance;
    config.security = type->security;
    if (!fields.Number<uint16_t>("appearance", 0, UINT16_MAX, config.appearance) ||
        !fields.Number<uint32_t>("advertisingIntervalMs", kShortestAdvertising, kLongestAdvertising,
                                 config.advertisingIntervalMs) ||
        !fields.Choice<Security>("security",
                                 {{"none", Security::None},
                                  {"justworks", Security::JustWorks},
                                  {"passkey", Security::Passkey}},
                                 config.security) ||
        !fields.Number<uint8_t>("connectStatus", 0, UINT8_MAX, config.connectStatus) ||
        !fields.Flag("connectSilent", config.connectSilent) ||
        !fields.NumberOrNull<uint32_t>("appearAfterMs", 0, kLongestMs, config.appearAfterMs) ||
        !fields.NumberOrNull<uint32_t>("leaveAfterMs", 0, kLongestMs, config.leaveAfterMs)) {
        return false;
    }
    device.model = type->make(entry, config.address, error);
    return device.model != nullptr;
}

// "device 2 \"Keyboard\"", or "device 2" for an entry without a usable name.
std::string DeviceLabel(const json& entry, size_t index) {
    std::string label = "device " + std::to_string(index + 1);
    if (entry.is_object() && entry.contains("name") && entry["name"].is_string()) {
        label += " \"" + entry["name"].get<std::string>() + "\"";
    }
    return label;
}

}  // namespace

bool FleetFile::Load(const std::filesystem::path& file, Fleet& fleet, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = file.string() + ": cannot be read";
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Parse(text, file.string(), fleet, error);
}

bool FleetFile::Parse(const std::string& text, const std::string& source, Fleet& fleet,
                      std::string& error) {
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception& e) {
        // A syntax error, or a number too large for any type (out_of_range).
        error = source + ": not valid JSON: " + e.what();
        return false;
    }
    std::string why;
    const auto fail = [&](const std::string& where) {
        error = source + ": " + where + why;
        return false;
    };
    if (!document.is_object()) return fail("expected an object with a \"devices\" list");
    FleetFields top(document, "", why);
    if (!top.OnlyKnown({"devices", "generate", "radio"})) return fail("");
    if (document.contains("radio") && !ParseRadio(document["radio"], fleet, why)) return fail("");
    // A fleet of generated units only may leave the list out.
    const bool listed = document.contains("devices") || !document.contains("generate");
    if (listed && (!document.contains("devices") || !document["devices"].is_array())) {
        return fail("devices: expected a list");
    }
    std::vector<FleetDevice> devices;
    const json entries = listed ? document["devices"] : json::array();
    for (size_t i = 0; i < entries.size(); ++i) {
        FleetDevice device;
        if (!ParseDevice(entries[i], devices, device, why)) {
            return fail(DeviceLabel(entries[i], i) + ": ");
        }
        devices.push_back(std::move(device));
    }
    std::vector<json> generated;
    if (document.contains("generate") &&
        !FleetGenerator::Expand(document["generate"], generated, why)) {
        return fail("");
    }
    for (size_t i = 0; i < generated.size(); ++i) {
        FleetDevice device;
        if (!ParseDevice(generated[i], devices, device, why)) {
            return fail("generated " + DeviceLabel(generated[i], i) + ": ");
        }
        devices.push_back(std::move(device));
    }
    fleet.devices = std::move(devices);
    return true;
}

}  // namespace mirelo::sim

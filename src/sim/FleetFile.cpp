/*
 * Turns fleet text into a Fleet. Parse checks the JSON, lets only devices, generate and radio
 * stand at the top, and reads the radio object straight into the host and dongle settings. It then
 * reads each listed device and each generated one through ParseDevice. Each device is checked
 * against all devices read before it, listed ones first, so an address clash across the two groups
 * is refused too. Errors gather field paths from FleetFields in a local string and are prefixed
 * with the source and a device label, and the device list is replaced only once every device has
 * been read.
 */
#include "sim/FleetFile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/BleAddress.h"
#include "sim/DeviceTypes.h"
#include "sim/FleetFields.h"
#include "sim/FleetGenerator.h"

namespace mirelo::sim {

namespace {

using nlohmann::json;

// Upper bound for every millisecond delay read here: 86,400,000 ms.
constexpr uint32_t kLongestMs = 24 * 60 * 60 * 1000;  // a day
// Advertising intervals a device may use: 20 ms to 10.24 s.
constexpr uint32_t kShortestAdvertising = 20;
constexpr uint32_t kLongestAdvertising = 10240;
constexpr size_t kLongestSerial = 32;

bool ParseRadio(const FleetFields& fields, Fleet& fleet) {
    SimHostSettings& host = fleet.host;
    SimDongle::Settings& dongle = fleet.dongle;
    // The chain stops at the first failing read, and fields read before it have already been
    // written into fleet.host or fleet.dongle.
    if (!fields.OnlyKnown({"initFails", "startFails", "initConfirm", "hostFailure",
                           "hostFailureAfterMs", "scanDurationMs", "operatorTypesAfterMs",
                           "operatorMistakes", "dongle", "dongleSerial", "unplugAfterMs",
                           "unplugAdapter", "suspendAfterMs", "resumeAfterMs"}) ||
        !fields.Flag("initFails", host.initFails) || !fields.Flag("startFails", host.startFails) ||
        !fields.Number("initConfirm", host.initConfirm) ||
        !fields.NumberOrNull("hostFailure", host.hostFailure) ||
        !fields.Number("hostFailureAfterMs", host.hostFailureAfterMs, 0, kLongestMs) ||
        !fields.Number("scanDurationMs", host.scanDurationMs, 0, kLongestMs) ||
        !fields.NumberOrNull("operatorTypesAfterMs", host.operatorTypesAfterMs, 0, kLongestMs) ||
        !fields.Number("operatorMistakes", host.operatorMistakes, 0, 1000) ||
        !fields.Choice<SimDongle::Presence>("dongle",
                                            {{"present", SimDongle::Presence::Present},
                                             {"absent", SimDongle::Presence::Absent},
                                             {"noDriver", SimDongle::Presence::NoDriver},
                                             {"busy", SimDongle::Presence::Busy}},
                                            dongle.presence) ||
        !fields.Text("dongleSerial", dongle.serial) ||
        !fields.NumberOrNull("unplugAfterMs", dongle.unplugAfterMs, 0, kLongestMs) ||
        !fields.Text("unplugAdapter", dongle.unplugAdapter) ||
        !fields.NumberOrNull("suspendAfterMs", dongle.suspendAfterMs, 0, kLongestMs) ||
        !fields.NumberOrNull("resumeAfterMs", dongle.resumeAfterMs, 0, kLongestMs)) {
        return false;
    }
    // The serial names the dongle's pairing store file.
    const bool serialSafe =
        !dongle.serial.empty() && dongle.serial.size() <= kLongestSerial &&
        std::all_of(dongle.serial.begin(), dongle.serial.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        });
    // The check runs on whatever serial the dongle holds after the reads. A default serial kept
    // from fleet.dongle must also pass, and an empty one is refused even when the file never names
    // dongleSerial.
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
    const FleetFields fields(entry, "", error);
    PeripheralConfig& config = device.config;

    // A null name is accepted and leaves config.name as it was.
    if (fields.Has("name") && !entry["name"].is_null()) {
        std::string name;
        if (!fields.Text("name", name)) return false;
        config.name = name;
    }
    std::string address;
    if (!fields.Has("address")) return fields.Fail("address", "missing");
    // A non-text address and a badly formed one end with the same message, because the second Fail
    // replaces the first.
    if (!fields.Text("address", address) || !ParseAddressText(address, config.address)) {
        return fields.Fail("address", "expected six hex pairs such as \"00:02:5b:00:a5:a5\"");
    }
    const auto same = std::find_if(earlier.begin(), earlier.end(), [&](const FleetDevice& d) {
        return SameDevice(d.config.address, config.address);
    });
    // The device number counts from 1 over the devices read so far, so a clash found while reading
    // generated units names its place among all devices, listed ones first.
    if (same != earlier.end()) {
        return fields.Fail(
            "address", "also the address of device " + std::to_string(same - earlier.begin() + 1));
    }
    if (!fields.Has("type")) return fields.Fail("type", "missing");
    const DeviceType* type = nullptr;
    if (!fields.Text("type", device.type) || !(type = DeviceTypes::Find(device.type))) {
        return fields.Fail("type", "expected one of " + DeviceTypes::Names());
    }
    // The type's appearance and security are the defaults, and the file's own values read next
    // replace them.
    config.appearance = type->appearance;
    config.security = type->security;
    if (!fields.Number("appearance", config.appearance) ||
        !fields.Number("advertisingIntervalMs", config.advertisingIntervalMs, kShortestAdvertising,
                       kLongestAdvertising) ||
        !fields.Choice<Security>("security",
                                 {{"none", Security::None},
                                  {"justworks", Security::JustWorks},
                                  {"passkey", Security::Passkey}},
                                 config.security) ||
        !fields.Number("connectStatus", config.connectStatus) ||
        !fields.Flag("connectSilent", config.connectSilent) ||
        !fields.NumberOrNull("appearAfterMs", config.appearAfterMs, 0, kLongestMs) ||
        !fields.NumberOrNull("leaveAfterMs", config.leaveAfterMs, 0, kLongestMs)) {
        return false;
    }
    // The type's make gets the whole entry and the same error string, and a null model fails the
    // device.
    device.model = type->make(entry, config.address, error);
    return device.model != nullptr;
}

// "device 2 \"Keyboard\"", or "device 2" for an entry without a usable name.
std::string DeviceLabel(const json& entry, size_t index) {
    // Entries are numbered from 1, and a name that is absent, null or not text leaves the label
    // without it.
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
    // Reads the whole file into memory, and binary mode keeps the bytes as they are.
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
    // Every failure joins the source, a location and the field path left in why. For a top-level
    // or radio error the location is empty, giving for example "fleet.json: radio.dongleSerial:
    // expected 1 to 32 ...".
    const auto fail = [&](const std::string& where) {
        error = source + ": " + where + why;
        return false;
    };
    if (!document.is_object()) return fail("expected an object with a \"devices\" list");
    const FleetFields top(document, "", why);
    std::optional<FleetFields> radio;
    if (!top.OnlyKnown({"devices", "generate", "radio"}) || !top.Object("radio", radio) ||
        (radio && !ParseRadio(*radio, fleet))) {
        return fail("");
    }
    // A fleet of generated units only may leave the list out.
    const bool listed = document.contains("devices") || !document.contains("generate");
    // With both keys absent, listed is true and the missing list is refused. With only generate
    // present, entries becomes an empty list.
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
        // Generated units are checked against listed devices too, so an addressPrefix that
        // overlaps a listed address is refused here.
        if (!ParseDevice(generated[i], devices, device, why)) {
            return fail("generated " + DeviceLabel(generated[i], i) + ": ");
        }
        devices.push_back(std::move(device));
    }
    // Only reached when every device parsed; on any earlier failure fleet.devices keeps its old
    // contents.
    fleet.devices = std::move(devices);
    return true;
}

}  // namespace mirelo::sim

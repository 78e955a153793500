// Fleet files: every field from the file to the simulated radio, the built-in fleet, and the
// files that are refused.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "SimHostFixture.h"
#include "sim/FleetFile.h"
#include "sim/FleetGenerator.h"
#include "sim/KeyboardDevice.h"
#include "sim/PlainSensorDevice.h"
#include "sim/SimUuids.h"
#include "sim/VmUpgradeDevice.h"

using namespace mirelo;
using namespace mirelo::sim;
using namespace mirelo::sim::test;
using nlohmann::json;

namespace {

// Returns the build-time MIRELO_KEY_DATABASE macro as text; the fleets below write it into the
// keyDatabase field of a bootloader device whose keyAccess is "keyblock".
std::string KeyDatabase() { return MIRELO_KEY_DATABASE; }

// Builds a fleet with one device of each of the four types and a non-default value in most radio
// fields, so each field can be traced to where it lands; operatorTypesAfterMs and suspendAfterMs
// are null to check that null leaves the option empty.
json RoundTripFleet() {
    json fleet = json::parse(R"({
      "radio": {"scanDurationMs": 5000, "operatorTypesAfterMs": null, "operatorMistakes": 2,
                "hostFailure": 3, "hostFailureAfterMs": 100, "initConfirm": 1,
                "initFails": false, "startFails": false, "dongle": "busy",
                "dongleSerial": "LAB-7", "unplugAfterMs": 10, "suspendAfterMs": null,
                "resumeAfterMs": 20},
      "devices": [
        {"name": "Thermo", "address": "00:02:5B:00:C2:01", "type": "plain", "appearance": 768,
         "advertisingIntervalMs": 40, "batteryLevel": 37},
        {"name": null, "address": "00:02:5b:00:d3:01", "type": "keyboard",
         "security": "justworks", "connectSilent": true},
        {"name": "Headset", "address": "00:02:5b:00:b1:01", "type": "vmupgrade",
         "connectStatus": 62},
        {"name": "Tag", "address": "00:02:5b:00:a5:a6", "type": "bootloader",
         "keyAccess": "keyblock"}
      ]})");
    // Set after parsing because the path comes from a macro and cannot be written into the raw
    // JSON literal.
    fleet["devices"][3]["keyDatabase"] = KeyDatabase();
    return fleet;
}

}  // namespace

// Goes the whole way: the file is written to disk, read back through Load, checked field by field,
// then the parsed host settings and devices are turned into a SimHost and heard over the air.
TEST_F(SimHostTest, AFleetFileReachesTheRadioFieldByField) {
    // dump(2) writes the JSON indented; dir is the fixture's temporary folder.
    const auto file = dir.Write("fleet.json", RoundTripFleet().dump(2));
    Fleet fleet;
    std::string error;
    ASSERT_TRUE(FleetFile::Load(file, fleet, error)) << error;

    EXPECT_EQ(fleet.host.scanDurationMs, 5000u);
    // A null in the file leaves the optional empty rather than giving it zero.
    EXPECT_FALSE(fleet.host.operatorTypesAfterMs);
    EXPECT_EQ(fleet.host.operatorMistakes, 2u);
    EXPECT_EQ(fleet.host.hostFailure, 3u);
    EXPECT_EQ(fleet.host.hostFailureAfterMs, 100u);
    // The text "busy" becomes Presence::Busy.
    EXPECT_EQ(fleet.dongle.presence, SimDongle::Presence::Busy);
    EXPECT_EQ(fleet.dongle.serial, "LAB-7");
    EXPECT_EQ(fleet.dongle.unplugAfterMs, 10u);
    EXPECT_FALSE(fleet.dongle.suspendAfterMs);
    EXPECT_EQ(fleet.dongle.resumeAfterMs, 20u);

    ASSERT_EQ(fleet.devices.size(), 4u);
    const PeripheralConfig& thermo = fleet.devices[0].config;
    EXPECT_EQ(thermo.name, "Thermo");
    // The file gave "5B" in upper case; the address comes back as lower-case text.
    EXPECT_EQ(AddressToText(thermo.address), "00:02:5b:00:c2:01");
    EXPECT_EQ(thermo.appearance, 768);
    EXPECT_EQ(thermo.advertisingIntervalMs, 40u);
    // The file gives Thermo no security, so it gets None.
    EXPECT_EQ(thermo.security, Security::None);
    EXPECT_NE(dynamic_cast<PlainSensorDevice*>(fleet.devices[0].model.get()), nullptr);
    // The keyboard's defaults, with the security the file chose.
    const PeripheralConfig& keyboard = fleet.devices[1].config;
    // A null name leaves the name empty; over the air it shows as "-".
    EXPECT_FALSE(keyboard.name);
    EXPECT_EQ(keyboard.appearance, 961);
    EXPECT_EQ(keyboard.advertisingIntervalMs, 100u);
    EXPECT_EQ(keyboard.security, Security::JustWorks);
    EXPECT_TRUE(keyboard.connectSilent);
    EXPECT_NE(dynamic_cast<KeyboardDevice*>(fleet.devices[1].model.get()), nullptr);
    // The vmupgrade device keeps the file's connectStatus of 62 unchanged.
    EXPECT_EQ(fleet.devices[2].config.connectStatus, 62);
    EXPECT_NE(dynamic_cast<VmUpgradeDevice*>(fleet.devices[2].model.get()), nullptr);
    // The bootloader device's type is kept as the file's text.
    EXPECT_EQ(fleet.devices[3].type, "bootloader");
    EXPECT_EQ(fleet.devices[3].config.security, Security::None);

    // Over the air: the sensor is heard at its interval with its appearance, and answers with
    // the battery level of the file.

    fleet.host.pairingStoreFile = settings.pairingStoreFile;
    fleet.host.hostFailure.reset();  // the chip stays
    // Replaces the fixture's host with one built from the file's settings, with the pairing store
    // pointed at the fixture's own file.
    host = std::make_unique<SimHost>(loop, fleet.host);
    for (FleetDevice& device : fleet.devices) {
        // Config and model are moved into the host, so fleet.devices is not read after this loop.
        host->AddDevice(std::move(device.config), std::move(device.model));
    }
    ASSERT_EQ(StartTool(), 0);
    ASSERT_TRUE(ble->StartScan());
    loop.AdvanceBy(100);
    // Thermo advertises every 40 ms, so within 100 ms it is heard at 40 and 80; the other three
    // use a 100 ms interval and are heard once, at 100.
    EXPECT_EQ(Take({"Advertising"}),
              (Strings{"@40 Advertising 00:02:5b:00:c2:01 \"Thermo\" flags 4096 appearance 768",
                       "@80 Advertising 00:02:5b:00:c2:01 \"Thermo\" flags 4096 appearance 768",
                       "@100 Advertising 00:02:5b:00:d3:01 \"-\" flags 4096 appearance 961",
                       "@100 Advertising 00:02:5b:00:b1:01 \"Headset\" flags 0 appearance 0",
                       "@100 Advertising 00:02:5b:00:a5:a6 \"Tag\" flags 0 appearance 0"}));
    ASSERT_TRUE(ble->Connect(Addr("00:02:5b:00:c2:01")));
    ASSERT_TRUE(loop.RunUntil([&] { return ble->State() == ConnectionState::Connected; }));
    ble->QueueRead(Handle(kBatteryService, kBatteryLevel));
    loop.AdvanceBy(100);
    const Strings read = Take({"ReadConfirm"});
    ASSERT_EQ(read.size(), 1u);
    // The battery level of 37 is 0x25, hence [25]; substr from the first space drops the "@time"
    // prefix, whose value depends on how long the connection took.
    EXPECT_EQ(read[0].substr(read[0].find(' ')), " ReadConfirm status 0 handle 7 [25]");
}

// Parses the built-in text rather than a file, so the fleet shipped with the tool is itself
// checked by the same rules.
TEST(FleetFileTest, TheBuiltInFleetHasTwoBootloaderDevicesAndOneOfEachOtherKind) {
    json text = json::parse(FleetFile::DefaultText());
    // Device 1 is the second tag, whose keyAccess is "keyblock" as checked below.
    text["devices"][1]["keyDatabase"] = KeyDatabase();  // where the tool finds it beside itself
    Fleet fleet;
    std::string error;
    ASSERT_TRUE(FleetFile::Parse(text.dump(), "built-in fleet", fleet, error)) << error;
    std::vector<std::string> kinds;
    for (const auto& device : fleet.devices) {
        // An unnamed device would show as "-".
        kinds.push_back(device.type + " " + device.config.name.value_or("-"));
    }
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"bootloader Mirelo Tag 1", "bootloader Mirelo Tag 2",
                                        "vmupgrade Mirelo Headset", "plain Mirelo Thermometer",
                                        "keyboard Mirelo Keyboard"}));
    // keyAccess is checked on the JSON text: one tag asks for its key, the other uses the key
    // block.
    EXPECT_EQ(text["devices"][0]["keyAccess"], "request");
    EXPECT_EQ(text["devices"][1]["keyAccess"], "keyblock");
    // Device 4 is the keyboard; its appearance is 961 and the built-in fleet gives it passkey
    // security.
    EXPECT_EQ(fleet.devices[4].config.appearance, 961);
    EXPECT_EQ(fleet.devices[4].config.security, Security::Passkey);
}

// Each case is one way a file can be wrong, checked by the start of its error: the file name, then
// the device by its 1-based number and, once it is known, its name, then the field.
TEST(FleetFileTest, RefusedFleetsNameTheFileTheDeviceAndTheField) {
    // Wraps extra fields, which must begin with a comma, into an otherwise valid plain device.
    const auto plain = [](const std::string& fields) {
        return R"({"devices": [{"name": "A", "address": "00:02:5b:00:a5:a5", "type": "plain")" +
               fields + "}]}";
    };
    // Only the start of each error is compared, because some messages go on with details, such as
    // the JSON parser's own text after "not valid JSON: ".
    const struct {
        std::string text;
        std::string error;  // how the error starts
    } cases[] = {
        {"{", "fleet.json: not valid JSON: "},
        {R"({"devices": [], "radio": {"scanDurationMs": 5e9999}})", "fleet.json: not valid JSON: "},
        {"[]", "fleet.json: expected an object with a \"devices\" list"},
        {R"({"devices": [], "extra": 1})", "fleet.json: extra: unknown field"},
        {"{}", "fleet.json: devices: expected a list"},
        {R"({"devices": [5]})", "fleet.json: device 1: expected an object"},
        {R"({"devices": [{"name": "A", "type": "plain"}]})",
         "fleet.json: device 1 \"A\": address: missing"},
        {R"({"devices": [{"name": 5, "address": "00:02:5b:00:a5:a5", "type": "plain"}]})",
         "fleet.json: device 1: name: expected a text"},
        {R"({"devices": [{"name": "A", "address": "00:02:5b:00:a5", "type": "plain"}]})",
         "fleet.json: device 1 \"A\": address: expected six hex pairs such as "
         "\"00:02:5b:00:a5:a5\""},
        {R"({"devices": [{"address": "00:02:5b:00:a5:a5", "type": "plain"},
                         {"name": "B", "address": "00:02:5B:00:A5:A5", "type": "plain"}]})",
         "fleet.json: device 2 \"B\": address: also the address of device 1"},
        {R"({"devices": [{"name": "A", "address": "00:02:5b:00:a5:a5", "type": "toaster"}]})",
         "fleet.json: device 1 \"A\": type: expected one of \"bootloader\", \"vmupgrade\", "
         "\"plain\", \"keyboard\""},
        {plain(R"(, "appearance": 70000)"),
         "fleet.json: device 1 \"A\": appearance: expected a whole number from 0 to 65535"},
        {plain(R"(, "advertisingIntervalMs": 5)"),
         "fleet.json: device 1 \"A\": advertisingIntervalMs: expected a whole number from 20 "
         "to 10240"},
        {plain(R"(, "security": "pin")"),
         "fleet.json: device 1 \"A\": security: expected one of \"none\", \"justworks\", "
         "\"passkey\""},
        {plain(R"(, "connectSilent": "yes")"),
         "fleet.json: device 1 \"A\": connectSilent: expected true or false"},
        {plain(R"(, "leaveAfterMs": -5)"),
         "fleet.json: device 1 \"A\": leaveAfterMs: expected a whole number"},
        {plain(R"(, "batteryLevel": 101)"),
         "fleet.json: device 1 \"A\": batteryLevel: expected a whole number from 0 to 100"},
        {plain(R"(, "faults": "x")"), "fleet.json: device 1 \"A\": faults: expected an object"},
        {plain(R"(, "faults": {"explode": true})"),
         "fleet.json: device 1 \"A\": faults.explode: unknown field"},
        {plain(R"(, "faults": {"dropLinkAfterMs": -1})"),
         "fleet.json: device 1 \"A\": faults.dropLinkAfterMs: expected a whole number"},
        {R"({"devices": [{"name": "T", "address": "00:02:5b:00:a5:a5", "type": "bootloader",
                          "otaVersion": "x"}]})",
         "fleet.json: device 1 \"T\": otaVersion"},
        {R"({"devices": [], "radio": 5})", "fleet.json: radio: expected an object"},
        {R"({"devices": [], "radio": {"speed": 2}})", "fleet.json: radio.speed: unknown field"},
        {R"({"devices": [], "radio": {"dongle": "lost"}})",
         "fleet.json: radio.dongle: expected one of \"present\", \"absent\", \"noDriver\", "
         "\"busy\""},
        {R"({"devices": [], "radio": {"dongleSerial": "../x"}})",
         "fleet.json: radio.dongleSerial: expected 1 to 32 letters, digits, '-' or '_'"},
        {R"({"devices": [], "radio": {"operatorTypesAfterMs": 1.5}})",
         "fleet.json: radio.operatorTypesAfterMs: expected a whole number"},
    };
    // The 5e9999 case is refused as invalid JSON because the parser cannot hold a number that
    // large; the duplicate-address case shows that "5B:00:A5:A5" and "5b:00:a5:a5" count as the
    // same address.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Fleet fleet;
        std::string error;
        // The "device 1: name" case names no device in quotes, because the name itself is the
        // field that is wrong.
        EXPECT_FALSE(FleetFile::Parse(c.text, "fleet.json", fleet, error));
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        // A refused file leaves the fleet with no devices, never a partly filled list.
        EXPECT_TRUE(fleet.devices.empty());
    }
}

// A mistyped field must not pass silently: a misspelt fault would make a fault test pass
// without the fault. Every level of every type refuses it, in the same words.
TEST(FleetFileTest, UnknownFieldsAreRefusedAtEveryLevelOfEveryType) {
    // Builds a one-device fleet of the given type; fields must begin with a comma.
    const auto fleet = [](const std::string& type, const std::string& fields) {
        return R"({"devices": [{"name": "A", "address": "00:02:5b:00:a5:a5", "type": ")" + type +
               "\"" + fields + "}]}";
    };
    const struct {
        std::string type;
        std::string fields;
        std::string field;  // as the refusal names it
    } cases[] = {
        {"bootloader", R"(, "bogus": 1)", "bogus"},
        {"bootloader", R"(, "identity": {"adress": "11:22:33:44:55:66"})", "identity.adress"},
        {"bootloader", R"(, "faults": {"droplink": {"step": "start"}})", "faults.droplink"},
        {"bootloader", R"(, "faults": {"dropLink": {"step": "data", "ofset": 4}})",
         "faults.dropLink.ofset"},
        {"bootloader", R"(, "faults": {"refuseWrite": {"step": "start", "status": 1, "x": 0}})",
         "faults.refuseWrite.x"},
        {"bootloader", R"(, "faults": {"wrongLength": {"value": "address", "length": 3, "x": 0}})",
         "faults.wrongLength.x"},
        {"bootloader", R"(, "faults": {"noAnswer": {"step": "start", "x": 0}})",
         "faults.noAnswer.x"},
        {"bootloader", R"(, "faults": {"transferStatus": {"status": 1, "x": 0}})",
         "faults.transferStatus.x"},
        {"keyboard", R"(, "passkey": "123456")", "passkey"},
        {"keyboard", R"(, "faults": {"noRestarts": true})", "faults.noRestarts"},
        {"vmupgrade", R"(, "batteryMV": 3000)", "batteryMV"},
        {"vmupgrade", R"(, "faults": {"slowResponses": 5})", "faults.slowResponses"},
        {"vmupgrade", R"(, "faults": {"wrongLength": {"message": "startCfm", "x": 0}})",
         "faults.wrongLength.x"},
        {"vmupgrade",
         R"(, "faults": {"extraMessages": [{"step": "data", "message": 1}, {"x": 0}]})",
         "faults.extraMessages[1].x"},
        {"plain", R"(, "battery": 5)", "battery"},
        {"plain", R"(, "faults": {"explode": true})", "faults.explode"},
    };
    // Here the whole error is compared, not a prefix, so the path of the field is checked exactly:
    // nested objects join with '.', list items add a zero-based index, as in extraMessages[1] for
    // the second item.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        Fleet loaded;
        std::string error;
        EXPECT_FALSE(FleetFile::Parse(fleet(c.type, c.fields), "fleet.json", loaded, error));
        // The message is the same for every type and depth: the device, the field path, then
        // "unknown field".
        EXPECT_EQ(error, "fleet.json: device 1 \"A\": " + c.field + ": unknown field");
    }
    // The fields every device has are known to every type.
    for (const char* type : {"bootloader", "keyboard", "vmupgrade", "plain"}) {
        SCOPED_TRACE(type);
        Fleet loaded;
        std::string error;
        EXPECT_TRUE(FleetFile::Parse(fleet(type, R"(, "appearance": 1, "advertisingIntervalMs": 50,
            "security": "none", "connectStatus": 0, "connectSilent": false)"),
                                     "fleet.json", loaded, error))
            << error;
    }
}

// A path that cannot be opened gives the path followed by "cannot be read".
TEST(FleetFileTest, AFileThatCannotBeReadIsNamed) {
    Fleet fleet;
    std::string error;
    EXPECT_FALSE(FleetFile::Load("/nonexistent/fleet.json", fleet, error));
    EXPECT_EQ(error, "/nonexistent/fleet.json: cannot be read");
}

// Many units from one item: numbered names, addresses counted on from the prefix, every other
// device field for each, and faults for a share of them chosen by the seed.
TEST(FleetFileTest, GeneratedUnits) {
    Fleet fleet;
    std::string error;
    // The listed Rig stays first; the 300 generated units follow it.
    ASSERT_TRUE(FleetFile::Parse(
        R"({"devices": [{"name": "Rig", "address": "00:02:5b:00:00:01", "type": "plain"}],
            "generate": [{"count": 300, "type": "bootloader", "namePrefix": "Tag ",
                          "addressPrefix": "00:02:5b:10", "batteryLevel": 80,
                          "faultShare": 0.05, "seed": 7, "faults": {"noRestart": true}}]})",
        "fleet.json", fleet, error))
        << error;
    ASSERT_EQ(fleet.devices.size(), 301u);
    // Units are numbered from 1; with a count of 300 the numbers have three digits, so the first
    // is "Tag 001".
    EXPECT_EQ(fleet.devices[1].config.name, "Tag 001");
    EXPECT_EQ(AddressToText(fleet.devices[1].config.address), "00:02:5b:10:00:01");
    EXPECT_EQ(fleet.devices[300].config.name, "Tag 300");
    // The unit number is added to the prefix 00:02:5b:10: unit 1 gives 00:01, and unit 300 is
    // 0x012c, giving 01:2c.
    EXPECT_EQ(AddressToText(fleet.devices[300].config.address), "00:02:5b:10:01:2c");
    EXPECT_EQ(fleet.devices[300].type, "bootloader");

    // The units that get the faults: the share of the count, the same for the same seed.
    const auto faulty = [](uint32_t seed) {
        std::vector<json> entries;
        std::string why;
        EXPECT_TRUE(FleetGenerator::Expand(
            json::parse(R"([{"count": 300, "type": "bootloader", "addressPrefix": "00:02",
                             "faultShare": 0.05, "faults": {"noRestart": true}, "seed": )" +
                        std::to_string(seed) + "}]"),
            entries, why));
        std::vector<std::string> names;
        for (const auto& entry : entries) {
            // faultShare and seed are used up by the generator and do not reach the entries, where
            // they would be refused as unknown fields.
            EXPECT_FALSE(entry.contains("faultShare") || entry.contains("seed"));
            if (entry.contains("faults")) names.push_back(entry["name"]);
        }
        return names;
    };
    // 300 units times a share of 0.05 gives 15 faulty units.
    EXPECT_EQ(faulty(7).size(), 15u);
    // The same seed picks the same units; another seed picks other units.
    EXPECT_EQ(faulty(7), faulty(7));
    EXPECT_NE(faulty(7), faulty(8));

    // Refused generate items; in the prefix case "00:02:5b:10:00" leaves only one byte to count
    // on, too few values for 300 units.
    const struct {
        std::string text;
        std::string error;
    } refused[] = {
        {R"({"generate": 5})", "fleet.json: generate: expected a list"},
        {R"({"generate": [{"count": 0, "addressPrefix": "00:02", "type": "plain"}]})",
         "fleet.json: generate 1: count: expected a whole number from 1 to 10000"},
        {R"({"generate": [{"count": 2, "addressPrefix": "00:02:5", "type": "plain"}]})",
         "fleet.json: generate 1: addressPrefix: expected one to five hex pairs"},
        {R"({"generate": [{"count": 300, "addressPrefix": "00:02:5b:10:00", "type": "plain"}]})",
         "fleet.json: generate 1: count: more units than the address prefix leaves"},
        {R"({"generate": [{"count": 2, "addressPrefix": "00:02", "type": "plain",
             "faultShare": 1.5, "faults": {}}]})",
         "fleet.json: generate 1: faultShare: expected a number from 0 to 1"},
        {R"({"generate": [{"count": 2, "addressPrefix": "00:02", "type": "plain",
             "faultShare": 0.5}]})",
         "fleet.json: generate 1: faultShare: given without faults"},
        {R"({"generate": [{"count": 2, "addressPrefix": "00:02", "type": "plain",
             "colour": "red"}]})",
         "fleet.json: generated device 1 \"1\": colour: unknown field"},
        {R"({"devices": [{"address": "00:02:00:00:00:02", "type": "plain"}],
             "generate": [{"count": 2, "addressPrefix": "00:02", "type": "plain"}]})",
         "fleet.json: generated device 2 \"2\": address: also the address of device 1"},
    };
    // In the "colour" case the unit has no name prefix, so its name is just its number, "1"; in
    // the last case generated unit 2 gets 00:02:00:00:00:02, the address of listed device 1.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        Fleet refusedFleet;
        EXPECT_FALSE(FleetFile::Parse(c.text, "fleet.json", refusedFleet, error));
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    }
}

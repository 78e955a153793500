#include <sstream>

#include "app/OneShotUpdate.h"
#include "app/SimControllerTest.h"
#include "sim/FleetFile.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

// The built-in fleet, with the key database named for its key-block device.
std::string DefaultFleet() {
    std::string fleet = sim::FleetFile::DefaultText();
    const std::string keyBlock = R"("keyAccess": "keyblock")";
    fleet.replace(fleet.find(keyBlock), keyBlock.size(),
                  keyBlock + R"(, "keyDatabase": ")" + SourceKeyDatabase() + "\"");
    return fleet;
}

struct UpdateCase {
    const char* name;
    const char* device;
    const char* image;  // "eeprom", "flash", or a file name that does not exist
    std::optional<int32_t> minVoltageMv;
    int exitCode;
    const char* lastError;  // how the last line written to the error stream begins
};

class OneShotUpdateTest : public SimControllerTest,
                          public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(OneShotUpdateTest, ExitsWithTheOutcome) {
    const auto& c = GetParam();
    Boot(DefaultFleet());
    UpdateRequest request;
    request.device = c.device;
    request.image = std::string(c.image) == "eeprom" || std::string(c.image) == "flash"
                        ? ChooseSample(c.image)
                        : (dir / c.image).string();
    request.minVoltageMv = c.minVoltageMv;
    request.scanSeconds = 3;
    std::ostringstream err;
    EXPECT_EQ(OneShotUpdate(*dlg, loop, err, false).Run(request), c.exitCode);
    std::string last = err.str();
    if (!last.empty()) last.pop_back();
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_EQ(last.rfind(c.lastError, 0), 0u) << last;
    if (c.exitCode == 0) {
        EXPECT_NE(err.str().find("UPGRADE_PROGRESS=100\n"), std::string::npos);
        EXPECT_EQ(dlg->BleInterface()->State(), ConnectionState::Idle);
    }
}

INSTANTIATE_TEST_SUITE_P(
    DefaultFleet, OneShotUpdateTest,
    ::testing::Values(
        UpdateCase{"BootloaderByName", "Mirelo Tag 1", "eeprom", {}, 0, "UPGRADE_PROGRESS=100"},
        UpdateCase{
            "KeyBlockByAddress", "00:02:5b:00:a5:a6", "eeprom", {}, 0, "UPGRADE_PROGRESS=100"},
        UpdateCase{"VmUpgrade", "Mirelo Headset", "flash", 3300, 0, "UPGRADE_PROGRESS=100"},
        UpdateCase{"BatteryTooLow", "Mirelo Headset", "flash", 5000, 1,
                   "Start CFM: Battery level too low. (3700mV, < 5000mV)"},
        UpdateCase{"NeitherMethod",
                   "Mirelo Thermometer",
                   "flash",
                   {},
                   1,
                   "Failed to find supported OTA update methods on the Device."},
        UpdateCase{"NotFound", "Nobody", "flash", {}, 2, "Device \"Nobody\" was not found."},
        UpdateCase{"NoImage", "Mirelo Tag 1", "missing.img", {}, 2, "--image: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

class OneShotUpdateOutcomeTest : public SimControllerTest {};

// A run that fails because the link drops ends with the run's error line, which the controller
// logs only after it has told the run's end.
TEST_F(OneShotUpdateOutcomeTest, ALinkLostDuringTheTransferEndsWithTheRunsError) {
    Boot(R"({"devices": [{"name": "Mirelo Headset", "address": "00:02:5b:00:b1:01",
        "type": "vmupgrade", "faults": {"dropLink": {"step": "data", "offset": 1000}}}]})");
    UpdateRequest request;
    request.device = "Mirelo Headset";
    request.image = ChooseSample("flash");
    request.scanSeconds = 3;
    std::ostringstream err;
    EXPECT_EQ(OneShotUpdate(*dlg, loop, err, false).Run(request), 1);
    const std::string text = err.str();
    EXPECT_EQ(text.substr(text.rfind('\n', text.size() - 2) + 1),
              "Image transfer failed (code =0x5).\n")
        << text;
}

}  // namespace

#include <algorithm>
#include <atomic>
#include <csignal>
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

// The lines written to the error stream, without progress lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("UPGRADE_PROGRESS=", 0) != 0) lines.push_back(line);
    }
    return lines;
}

class OneShotRunTest : public SimControllerTest {
protected:
    // Runs `request` on the controller; the exit status.
    int Run(UpdateRequest request, const std::atomic<int>* stop = nullptr) {
        if (request.scanSeconds == 10) request.scanSeconds = 3;
        OneShotOutput output{err};
        output.stopSignal = stop;
        return OneShotUpdate(*dlg, loop, output).Run(request);
    }

    // A new controller on a new radio with `fleet`, for one case of a table.
    void Reboot(const std::string& fleet) {
        dlg.reset();
        radio.reset();
        heldLocks.clear();
        Boot(fleet);
    }

    // A sample image of `kind` written to the test's directory.
    std::string Sample(const std::string& kind) {
        const std::string content = kind == "eeprom"  ? SampleImage::Eeprom(256, 1)
                                    : kind == "flash" ? SampleImage::Flash(512, 2)
                                                      : SampleImage::Raw(1024, 3);
        return dir.Write("image-" + kind + (kind == "raw" ? ".bin" : ".img"), content).string();
    }

    std::ostringstream err;
};

struct UpdateCase {
    const char* name;
    const char* device;
    const char* image;  // "eeprom", "flash", or a file name in the test's directory
    std::optional<int32_t> minVoltageMv;
    int exitCode;
    std::vector<std::string> lastLines;  // how the last lines written to `err` begin
};

class OneShotUpdateTest : public OneShotRunTest,
                          public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(OneShotUpdateTest, ExitsWithTheOutcome) {
    const auto& c = GetParam();
    Boot(DefaultFleet());
    UpdateRequest request;
    request.device = c.device;
    const std::string image = c.image;
    request.image =
        image == "eeprom" || image == "flash" ? Sample(image) : (dir / c.image).string();
    request.minVoltageMv = c.minVoltageMv;
    EXPECT_EQ(Run(request), c.exitCode);
    const auto lines = Lines(err.str());
    ASSERT_GE(lines.size(), c.lastLines.size()) << err.str();
    for (size_t i = 0; i < c.lastLines.size(); ++i) {
        const auto& line = lines[lines.size() - c.lastLines.size() + i];
        EXPECT_EQ(line.rfind(c.lastLines[i], 0), 0u) << err.str();
    }
    if (c.exitCode == 0) {
        // The engines report every write; each percentage is printed once, rising to 100.
        std::vector<int> percents;
        std::istringstream in(err.str());
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("UPGRADE_PROGRESS=", 0) == 0)
                percents.push_back(std::stoi(line.substr(17)));
        }
        ASSERT_FALSE(percents.empty());
        EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
        EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end());
        EXPECT_EQ(percents.back(), 100);
        EXPECT_EQ(dlg->BleInterface()->State(), ConnectionState::Idle);
    }
}

INSTANTIATE_TEST_SUITE_P(
    DefaultFleet, OneShotUpdateTest,
    ::testing::Values(
        UpdateCase{"BootloaderByName",
                   "Mirelo Tag 1",
                   "eeprom",
                   {},
                   0,
                   {"Mirelo Tag 1 (00:02:5b:00:a5:a5) updated in "}},
        UpdateCase{"KeyBlockByAddressInCapitals",
                   "00:02:5B:00:A5:A6",
                   "eeprom",
                   {},
                   0,
                   {"Mirelo Tag 2 (00:02:5b:00:a5:a6) updated in "}},
        UpdateCase{"VmUpgrade", "Mirelo Headset", "flash", 3300, 0, {"Mirelo Headset ("}},
        UpdateCase{"BatteryTooLowNamesTheBatteryThenTheOutcome",
                   "Mirelo Headset",
                   "flash",
                   5000,
                   1,
                   {"Start CFM: Battery level too low. (3700mV, < 5000mV)", "Download cancelled."}},
        UpdateCase{"NeitherMethod",
                   "Mirelo Thermometer",
                   "flash",
                   {},
                   1,
                   {"Failed to find supported OTA update methods on the Device."}},
        UpdateCase{"NameInOtherCaseIsNoMatch",
                   "mirelo tag 1",
                   "eeprom",
                   {},
                   3,
                   {"Device \"mirelo tag 1\" was not found. Devices heard: "}},
        UpdateCase{"NotFoundListsTheDevicesHeard",
                   "Nobody",
                   "flash",
                   {},
                   3,
                   {"Device \"Nobody\" was not found. Devices heard: "}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OneShotRunTest, ImageRefusalsNameTheirReason) {
    Boot(DefaultFleet());
    const struct {
        const char* image;
        const char* message;
    } cases[] = {{"missing.img", ": no such file"},
                 {"folder.img", ": is a directory"},
                 {"text.img", ": is named as a text image (.img) but holds no valid image record"},
                 {"empty.bin", ": is empty"}};
    dir.Write("text.img", "hello\n");
    dir.Write("empty.bin", "");
    std::filesystem::create_directories(dir / "folder.img");
    for (const auto& c : cases) {
        err.str("");
        UpdateRequest request;
        request.device = "Mirelo Tag 1";
        request.image = (dir / c.image).string();
        Run(request);
        EXPECT_EQ(err.str(), "--image: " + request.image + c.message + "\n");
        // Refused before connecting: nothing was scanned for.
        EXPECT_TRUE(Model().Rows().empty());
    }
}

// Each image kind against each upgrade method: a kind that does not suit the method is refused
// before any of the image is sent, unless forced; raw images suit both.
TEST_F(OneShotRunTest, ImageKindAgainstMethod) {
    // An EEPROM image whose key section is cut short: N is set, the layout is not there.
    const std::string eeprom = SampleImage::Eeprom(256, 1);
    size_t cut = 0;
    for (int line = 0; line < 12; ++line) cut = eeprom.find('\n', cut) + 1;
    const struct {
        const char* kind;
        const char* device;
        bool force;
        int exitCode;
        const char* refusal;  // the error line; "" when the run is not refused
    } cases[] = {
        {"eeprom", "Mirelo Tag 1", false, 0, ""},
        {"eeprom", "Mirelo Headset", false, 1, "Image refused: the image is an EEPROM image"},
        {"flash", "Mirelo Tag 1", false, 1, "Image refused: the image is a flash image"},
        {"flash", "Mirelo Headset", false, 0, ""},
        {"raw", "Mirelo Tag 1", false, 0, ""},
        {"raw", "Mirelo Headset", false, 0, ""},
        {"broken", "Mirelo Tag 1", false, 1, "Image refused: the image's key section"},
        {"eeprom", "Mirelo Headset", true, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " to " + c.device + (c.force ? " forced" : ""));
        Reboot(DefaultFleet());
        err.str("");
        UpdateRequest request;
        request.device = c.device;
        request.image = std::string(c.kind) == "broken"
                            ? dir.Write("broken.img", eeprom.substr(0, cut)).string()
                            : Sample(c.kind);
        request.force = c.force;
        EXPECT_EQ(Run(request), c.exitCode) << err.str();
        if (*c.refusal) {
            const auto lines = Lines(err.str());
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[lines.size() - 2].rfind(c.refusal, 0), 0u) << err.str();
            EXPECT_EQ(err.str().find("UPGRADE_PROGRESS="), std::string::npos) << err.str();
        }
    }
}

TEST_F(OneShotRunTest, TwoDevicesOfTheNameAreRefusedWithBothAddresses) {
    Boot(R"({"devices": [
        {"name": "Twin", "address": "00:02:5b:00:e0:01", "type": "bootloader"},
        {"name": "Twin", "address": "00:02:5b:00:e0:02", "type": "bootloader"}]})");
    UpdateRequest request;
    request.device = "Twin";
    request.image = Sample("eeprom");
    EXPECT_EQ(Run(request), 3);
    EXPECT_NE(err.str().find("Device \"Twin\" is ambiguous: "), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("00:02:5b:00:e0:01"), std::string::npos);
    EXPECT_NE(err.str().find("00:02:5b:00:e0:02"), std::string::npos);
    EXPECT_FALSE(dlg->UpgradeInProgress());
}

// Devices that stop answering or never come back: the run ends after the time-out without
// progress, as the Abort button ends it, with the reason as its error line.
TEST_F(OneShotRunTest, ARunWithoutProgressEndsAfterTheTimeout) {
    const struct {
        const char* name;
        const char* fleet;
    } cases[] = {
        {"VmUpgradeStopsAnswering",
         R"({"devices": [{"name": "Dev", "address": "00:02:5b:00:b1:01", "type": "vmupgrade",
             "faults": {"noAnswer": {"step": "data", "offset": 1000}}}]})"},
        {"VmUpgradeNeverReconnects",
         R"({"devices": [{"name": "Dev", "address": "00:02:5b:00:b1:01", "type": "vmupgrade",
             "faults": {"noReconnect": true}}]})"},
        {"BootloaderStopsAnswering",
         R"({"devices": [{"name": "Dev", "address": "00:02:5b:00:a5:a5", "type": "bootloader",
             "faults": {"noAnswer": {"step": "data", "offset": 200}}}]})"},
        {"BootloaderNeverReconnects",
         R"({"devices": [{"name": "Dev", "address": "00:02:5b:00:a5:a5", "type": "bootloader",
             "faults": {"noReconnect": true}}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reboot(c.fleet);
        err.str("");
        UpdateRequest request;
        request.device = "Dev";
        request.image = Sample(std::string(c.name).rfind("Vm", 0) == 0 ? "flash" : "eeprom");
        request.timeoutSeconds = 20;
        const uint64_t start = loop.Now();
        EXPECT_EQ(Run(request), 1);
        const auto lines = Lines(err.str());
        EXPECT_NE(
            std::find(lines.begin(), lines.end(), "No progress for 20 s: the run was aborted."),
            lines.end())
            << err.str();
        // The time-out, then at most the abort's and the link's bounded waits.
        EXPECT_LE(loop.Now() - start,
                  3000u + 20000 + OneShotUpdate::kAbortWaitMs + OneShotUpdate::kSettleMs + 1000);
    }
}

// The time-out counts from the last new percentage, not from the start: a transfer several
// times longer than it, with steady progress, runs to its end.
TEST_F(OneShotRunTest, SteadyProgressOutlastsTheTimeout) {
    const struct {
        const char* device;
        const char* file;
        std::string content;  // over 30 s of writes at 15 ms each
    } cases[] = {
        {"Mirelo Tag 1", "long.img", SampleImage::Eeprom(24576, 4)},
        {"Mirelo Headset", "long.xuv", SampleImage::Flash(16384, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        Reboot(DefaultFleet());
        err.str("");
        UpdateRequest request;
        request.device = c.device;
        request.image = dir.Write(c.file, c.content).string();
        request.timeoutSeconds = 8;
        const uint64_t start = loop.Now();
        EXPECT_EQ(Run(request), 0) << err.str();
        EXPECT_GT(loop.Now() - start, 3u * 8000);
    }
}

TEST(OneShotUpdateTimeout, DefaultIsTwoMinutesPlusTheTransferTime) {
    EXPECT_EQ(OneShotUpdate::DefaultTimeoutMs(0), 120000u);
    EXPECT_EQ(OneShotUpdate::DefaultTimeoutMs(20), 120015u);
    EXPECT_EQ(OneShotUpdate::DefaultTimeoutMs(21), 120030u);
    EXPECT_EQ(OneShotUpdate::DefaultTimeoutMs(200000), 120000u + 10000 * 15);
}

// SIGINT or SIGTERM mid-transfer: the run is aborted, its outcome awaited, the working copy
// removed, and the status is 128 plus the signal.
TEST_F(OneShotRunTest, AStopSignalAbortsTheRun) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        Reboot(R"({"devices": [{"name": "Dev", "address": "00:02:5b:00:b1:01",
            "type": "vmupgrade", "faults": {"slowMs": 50}}]})");
        err.str("");
        std::atomic<int> stop{0};
        UpdateRequest request;
        request.device = "Dev";
        request.image = Sample("flash");
        dlg->SetAtReplySink(nullptr);
        // The signal comes once the transfer is under way.
        loop.SetTimer(0x7E57, 100, [&] {
            if (err.str().find("UPGRADE_PROGRESS=") != std::string::npos) stop = signal;
        });
        EXPECT_EQ(Run(request, &stop), 128 + signal);
        loop.KillTimer(0x7E57);
        const std::string name = signal == SIGINT ? "SIGINT" : "SIGTERM";
        EXPECT_NE(err.str().find("Interrupted by " + name + ": the run was aborted.\n"),
                  std::string::npos)
            << err.str();
        EXPECT_FALSE(dlg->UpgradeInProgress());
        EXPECT_FALSE(std::filesystem::exists(dir / "OTATmp.Img"));
    }
}

TEST_F(OneShotRunTest, OneOffOptionsAreNotSaved) {
    keepSettings = true;
    Boot(DefaultFleet());
    UpdateRequest request;
    request.device = "Mirelo Headset";
    request.image = Sample("flash");
    request.minVoltageMv = 3300;
    request.challengeKey = "00112233445566778899aabbccddeeff";
    EXPECT_EQ(Run(request), 0);
    dlg->OnClose();
    for (const auto& [key, values] : settings.keys) {
        EXPECT_EQ(values.count("SecretKey"), 0u) << key;
        EXPECT_EQ(values.count("Image Path"), 0u) << key;
    }
}

// A run that fails because the link drops ends with the run's error line, which the controller
// logs only after it has told the run's end.
TEST_F(OneShotRunTest, ALinkLostDuringTheTransferEndsWithTheRunsError) {
    Boot(R"({"devices": [{"name": "Mirelo Headset", "address": "00:02:5b:00:b1:01",
        "type": "vmupgrade", "faults": {"dropLink": {"step": "data", "offset": 1000}}}]})");
    UpdateRequest request;
    request.device = "Mirelo Headset";
    request.image = Sample("flash");
    EXPECT_EQ(Run(request), 1);
    const auto lines = Lines(err.str());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Image transfer failed (code =0x5).") << err.str();
}

TEST_F(OneShotRunTest, ARefusedConnectionNamesItsStatus) {
    Boot(R"({"devices": [{"name": "Dev", "address": "00:02:5b:00:b1:01",
        "type": "vmupgrade", "connectStatus": 62}]})");
    UpdateRequest request;
    request.device = "Dev";
    request.image = Sample("flash");
    EXPECT_EQ(Run(request), 1);
    const auto lines = Lines(err.str());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Device connection failed (status = 0x3e).") << err.str();
}

}  // namespace

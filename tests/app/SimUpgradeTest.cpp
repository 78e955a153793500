/*
 * Runs whole upgrades against simulated peripherals. Each test boots a fleet described in JSON,
 * chooses a sample image, scans for and selects one device, presses Update and runs the loop until
 * the window is idle. The outcome is checked three ways: the log lines, the automation replies
 * with runs of progress lines folded into one entry, and a per-device JSON dump report under
 * dir/dump. The readers only see what the run left behind, so they are used after
 * RunUntilIdleWindow or AdvanceBy has let the run finish.
 */
#include <nlohmann/json.hpp>

#include "app/ComboDevice.h"
#include "app/SimControllerTest.h"
#include "sim/TransferDump.h"
#include "support/TestAes.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

// Addresses of the Tag and Headset entries in Fleet; the same strings locate each device's dump
// report.
constexpr const char* kTag = "00:02:5b:00:a5:a5";
constexpr const char* kHeadset = "00:02:5b:00:b1:01";

// One device of each kind; `tagFields` and `headsetFields` are added to those two devices.
std::string Fleet(const std::string& tagFields = "", const std::string& headsetFields = "") {
    // Each field string is spliced in just before its entry's closing brace, so a non-empty one
    // must begin with a comma, as in `, "startMode": "bootloader"`.
    return R"({"devices": [
      {"name": "Tag", "address": ")" +
           std::string(kTag) +
           R"(", "type": "bootloader", "keyAccess": "request", "expectsEeprom": true)" + tagFields +
           R"(},
      {"name": "Headset", "address": ")" +
           kHeadset + R"(", "type": "vmupgrade")" + headsetFields + R"(},
      {"name": "Thermometer", "address": "00:02:5b:00:c2:01", "type": "plain"}
    ]})";
}

// Adds readers for the results of a finished run to the simulated-controller fixture.
class SimUpgradeTest : public SimControllerTest {
protected:
    // For 00:02:5b:00:a5:a5 this reads dump/00-02-5b-00-a5-a5.json; the JSON parser throws if the
    // text is not JSON.
    nlohmann::json DumpReport(const std::string& address) {
        std::string name = address;
        std::replace(name.begin(), name.end(), ':', '-');
        return nlohmann::json::parse(ReadFile(dir / "dump" / (name + ".json")));
    }

    // Replies with the progress lines folded into one "UPGRADE_PROGRESS" entry.
    std::vector<std::string> FoldedReplies() {
        std::vector<std::string> folded;
        for (const auto& line : TakeReplies()) {
            // rfind starting at position 0 can only match at the start, so this is a prefix test.
            const bool progress = line.rfind("UPGRADE_PROGRESS=", 0) == 0;
            // Only adjacent progress lines collapse. For example, progress, progress, OK, progress
            // gives UPGRADE_PROGRESS, OK, UPGRADE_PROGRESS, so separate bursts stay visible.
            // TakeReplies empties the queue, so a second call sees only newer replies.
            if (progress && !folded.empty() && folded.back() == "UPGRADE_PROGRESS") continue;
            folded.push_back(progress ? "UPGRADE_PROGRESS" : line);
        }
        return folded;
    }

    bool Logged(const std::vector<std::string>& logs, const std::string& line) {
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
};

// The Tag takes an EEPROM image through the bootloader method, and its report must confirm valid
// checksums and an unchanged identity.
TEST_F(SimUpgradeTest, BootloaderMethodUpgradesTheDeviceAndKeepsItsIdentity) {
    Boot(Fleet());
    ChooseSample("eeprom");
    ScanAndSelect("Tag");
    EXPECT_EQ(Text(IDC_UPDATE), "Upgrade");
    dlg->UpdateOrAbort();
    RunUntilIdleWindow();

    const auto logs = TakeLogs();
    // Either detection line passes.
    EXPECT_TRUE(
        Logged(logs, "LOG_STATUS OTA bootloader mode is supported.") ||
        Logged(logs, "LOG_STATUS Detected the Vornik Mirelo OTA Update Application service."));
    EXPECT_TRUE(Logged(logs, "LOG_INFO Updating device..."));
    const auto success =
        std::find(logs.begin(), logs.end(), "LOG_STATUS Device has been updated successfully.");
    ASSERT_NE(success, logs.end());
    // Guards the dereference below: the success line must not be the last log line.
    ASSERT_NE(success + 1, logs.end());
    EXPECT_EQ((success + 1)->rfind("LOG_STATUS Downloading completed in ", 0), 0u);
    EXPECT_EQ(FoldedReplies(), (std::vector<std::string>{"UPGRADE_PROGRESS", "OK", "UPGRADER_IDLE",
                                                         "UPGRADER_IDLE"}));
    EXPECT_EQ(Model().Progress(), 0);  // back to idle after the disconnection
    EXPECT_EQ(Text(IDC_UPDATE), "Upgrade");
    EXPECT_EQ(EnabledAmong({IDC_SELECT_IMAGE, IDC_SCAN, IDC_UPDATE, IDC_DEVICE_LIST}),
              (std::vector<int>{IDC_SELECT_IMAGE, IDC_SCAN, IDC_UPDATE, IDC_DEVICE_LIST}));

    const auto report = DumpReport(kTag);
    EXPECT_EQ(report["outcome"], "complete") << report.dump();
    EXPECT_EQ(report["checksumsValid"], true);
    EXPECT_EQ(report["identityPreserved"], true);
}

TEST_F(SimUpgradeTest, VmUpgradeMethodUpgradesTheDeviceWithoutTheBootloaderEngine) {
    Boot(Fleet());
    ChooseSample("flash");
    ScanAndSelect("Headset");
    // A minimum voltage is entered in the dialog before the run starts.
    dlg->Model().SetText(IDC_MIN_VOLTAGE, "3300");
    dlg->UpdateOrAbort();
    RunUntilIdleWindow(600000);

    const auto logs = TakeLogs();
    EXPECT_TRUE(Logged(logs, "LOG_STATUS Device has been updated successfully."));
    // The unsuitability line must be absent, which shows the VM upgrade was taken directly and not
    // after a fallback.
    EXPECT_FALSE(Logged(logs, "LOG_STATUS Image file format not supported for TALU OTA upgrade"));
    EXPECT_EQ(FoldedReplies(), (std::vector<std::string>{"UPGRADE_PROGRESS", "OK", "UPGRADER_IDLE",
                                                         "UPGRADER_IDLE"}));
    const auto report = DumpReport(kHeadset);
    EXPECT_EQ(report["method"], "vmupgrade");
    EXPECT_EQ(report["outcome"], "complete") << report.dump();
    EXPECT_FALSE(dlg->UpgradeInProgress());
}

// A "plain" device offers neither method, so the run ends with a single UPGRADER_IDLE and no
// progress or OK reply.
TEST_F(SimUpgradeTest, DeviceWithNeitherMethodIsLetGo) {
    Boot(Fleet());
    ChooseSample("raw");
    ScanAndSelect("Thermometer");
    dlg->UpdateOrAbort();
    RunUntilIdleWindow();
    const auto logs = TakeLogs();
    EXPECT_TRUE(
        Logged(logs, "LOG_ERROR Failed to find supported OTA update methods on the Device."));
    EXPECT_EQ(TakeReplies(), std::vector<std::string>{"UPGRADER_IDLE"});
    EXPECT_TRUE(Enabled(IDC_SCAN));
}

TEST_F(SimUpgradeTest, ImageUnsuitableForTheVmUpgradeFallsBackToTheBootloaderMethod) {
    // The fleet is empty; the only device is a ComboDevice added straight to the simulated radio's
    // local host.
    Boot(R"({"devices": []})");
    sim::PeripheralConfig config;
    config.name = "Combo";
    // These parts make 00:02:5b:00:e0:01, the address the dump report is read under below.
    config.address.nap = 0x0002;
    config.address.uap = 0x5b;
    config.address.lap = 0x00e001;
    radio->LocalHost()->AddDevice(config, std::make_unique<ComboDevice>());
    // An EEPROM image with a gap in its word addresses does not suit the VM upgrade.
    std::string image = SampleImage::Eeprom(256, 1);
    // Erases the whole line holding the @0000FE address record, newline included: find('\n', gap)
    // + 1 - gap is its length.
    const size_t gap = image.find("@0000FE");
    image.erase(gap, image.find('\n', gap) + 1 - gap);
    dlg->SetImagePath(dir.Write("gap.img", image).string());
    ScanAndSelect("Combo");
    dlg->UpdateOrAbort();
    RunUntilIdleWindow();
    const auto logs = TakeLogs();
    const auto unsuitable =
        std::find(logs.begin(), logs.end(),
                  "LOG_STATUS Image file format not supported for TALU OTA upgrade");
    ASSERT_NE(unsuitable, logs.end());
    // The search starts from the unsuitability line, so success must have been logged after the
    // fallback.
    EXPECT_NE(std::find(unsuitable, logs.end(), "LOG_STATUS Device has been updated successfully."),
              logs.end());
    EXPECT_EQ(DumpReport("00:02:5b:00:e0:01")["method"], "bootloader");
}

TEST_F(SimUpgradeTest, UpdateWithADeletedImageFileLogsTheErrorOnly) {
    Boot(Fleet());
    const auto path = ChooseSample("eeprom");
    ScanAndSelect("Tag");
    // The file is removed after it was chosen and the device selected, so it fails the check made
    // when Update is pressed.
    std::filesystem::remove(path);
    dlg->UpdateOrAbort();
    loop.AdvanceBy(1000);
    // Update stops the running scan first, which is why the abort line comes before the error.
    EXPECT_EQ(TakeLogs(), (std::vector<std::string>{
                              "LOG_STATUS Scanning for devices aborted.",
                              "LOG_ERROR The selected image file is invalid or does not exist. "
                              "Please select a valid image file and retry."}));
    EXPECT_FALSE(dlg->UpgradeInProgress());
    EXPECT_TRUE(TakeReplies().empty());
}

TEST_F(SimUpgradeTest, ConnectionAttemptTimesOutAfterFifteenSeconds) {
    Boot(R"({"devices": [{"name": "Deaf", "address": "00:02:5b:00:f0:01", "type": "plain",
             "connectSilent": true}]})");
    ChooseSample("raw");
    ScanAndSelect("Deaf");
    dlg->UpdateOrAbort();
    // One millisecond short of the 15000 ms limit the run is still connecting; the next
    // millisecond fires the time-out.
    loop.AdvanceBy(14999);
    EXPECT_TRUE(dlg->UpgradeInProgress());
    loop.AdvanceBy(1);
    EXPECT_EQ(TakeLogs(), (std::vector<std::string>{"LOG_STATUS Scanning for devices aborted.",
                                                    "LOG_STATUS Device connecting...",
                                                    "LOG_ERROR Device connection timed out"}));
    EXPECT_FALSE(dlg->UpgradeInProgress());
    // Once for the time-out, once more when the host confirms the cancelled attempt.
    EXPECT_EQ(TakeReplies(), (std::vector<std::string>{"UPGRADER_IDLE", "UPGRADER_IDLE"}));
}

}  // namespace

TEST_F(SimUpgradeTest, ChallengeIsAnsweredForADeviceAlreadyInItsBootloader) {
    // The device is challenged while the engine starts, so the key must be in place by then.
    aes.routine = &TestAesEncrypt;
    const std::string key = "00112233445566778899aabbccddeeff";
    // The bootloader start mode and the key go only to the Tag entry; the same key is typed into
    // the dialog below so the answer matches.
    Boot(Fleet(R"(, "startMode": "bootloader", "challengeKey": ")" + key + R"(")"));
    // Challenge-response is ticked and the key typed before UpdateOrAbort starts the engine.
    dlg->OnChallengeResponseClicked();
    dlg->OnKeyBoxEdited(key);
    ChooseSample("eeprom");
    ScanAndSelect("Tag");
    dlg->UpdateOrAbort();
    RunUntilIdleWindow();

    const auto logs = TakeLogs();
    EXPECT_FALSE(Logged(logs, "LOG_ERROR Challenge-Response confirmation failed"));
    EXPECT_TRUE(Logged(logs, "LOG_STATUS Device has been updated successfully."));
    EXPECT_EQ(DumpReport(kTag)["outcome"], "complete");
}

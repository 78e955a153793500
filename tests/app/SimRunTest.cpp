#include "app/SimControllerTest.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

constexpr const char* kFleet = R"({"devices": [
  {"name": "Tag", "address": "00:02:5b:00:a5:a5", "type": "bootloader", "keyAccess": "request"},
  {"name": "Headset", "address": "00:02:5b:00:b1:01", "type": "vmupgrade"},
  {"name": "Keyboard", "address": "00:02:5b:00:d3:01", "type": "keyboard"}
]})";

class SimRunTest : public SimControllerTest {
protected:
    void SetUp() override { Boot(kFleet); }

    // Starts an upgrade of `device` and runs until its progress reached `percent`.
    void RunTo(const std::string& device, const std::string& image, int percent) {
        ChooseSample(image);
        ScanAndSelect(device);
        dlg->UpdateOrAbort();
        ASSERT_TRUE(loop.RunUntil([&] { return Model().Progress() >= percent; }));
    }
    std::vector<std::string> Outcomes() {
        std::vector<std::string> outcomes;
        for (const auto& line : TakeReplies()) {
            if (line.rfind("UPGRADE_PROGRESS=", 0) != 0) outcomes.push_back(line);
        }
        return outcomes;
    }
};

struct AbortCase {
    const char* device;
    const char* image;
    std::vector<std::string> outcomes;
    const char* outcomeLog;
};

TEST_F(SimRunTest, AbortDuringARunEndsItWithTheEnginesOutcome) {
    const AbortCase cases[] = {
        {"Tag",
         "raw",
         {"CANCELLED", "UPGRADER_IDLE", "UPGRADER_IDLE"},
         "LOG_STATUS Download cancelled."},
        {"Headset",
         "flash",
         {"ABORTED", "UPGRADER_IDLE"},
         "LOG_ERROR Image transfer aborted (code =0x8)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        RunTo(c.device, c.image, 30);
        TakeReplies();
        TakeLogs();
        dlg->UpdateOrAbort();
        EXPECT_EQ(Text(IDC_UPDATE), "Aborting");
        RunUntilIdleWindow();
        const auto logs = TakeLogs();
        EXPECT_NE(std::find(logs.begin(), logs.end(), c.outcomeLog), logs.end());
        EXPECT_EQ(Outcomes(), c.outcomes);
        EXPECT_FALSE(dlg->UpgradeInProgress());
        EXPECT_EQ(Text(IDC_UPDATE), "Upgrade");
        EXPECT_TRUE(Enabled(IDC_SCAN));
    }
}

TEST_F(SimRunTest, CloseDuringADownloadAsksAndGoesOnWhenAnsweredNo) {
    RunTo("Tag", "raw", 20);
    dlg->OnClose();  // No
    EXPECT_FALSE(dlg->Ended());
    RunUntilIdleWindow();
    const auto outcomes = Outcomes();
    EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), "OK"), outcomes.end());

    RunTo("Tag", "raw", 20);
    prompts.yesNoAnswers.push_back(true);
    dlg->OnClose();
    EXPECT_TRUE(dlg->Ended());
    EXPECT_FALSE(settings.writes.empty());
    size_t questions = 0;
    for (const auto& shown : prompts.shown) {
        questions += shown.kind == FakeUserPrompts::Kind::Question;
    }
    EXPECT_EQ(questions, 2u);
    // A client learns that the run is over; the dropped run leaves nothing behind that acts.
    EXPECT_EQ(Outcomes(), std::vector<std::string>{"UPGRADER_IDLE"});
    loop.AdvanceBy(5000);
    EXPECT_TRUE(Outcomes().empty());
}

// The figures beside the bar: bytes sent of the bytes the method sends, a rate once a second
// has passed, and nothing once the run is over.
TEST_F(SimRunTest, TransferFiguresFollowTheRunOfEachMethod) {
    const struct {
        const char* device;
        const char* image;
        uint64_t bytes;  // what the method sends of the sample
    } cases[] = {
        {"Tag", "eeprom", 2 * 256},     // a text image: two bytes per word
        {"Headset", "flash", 2 * 512},  // the same for the VM upgrade
        {"Headset", "raw", 1024},       // raw bytes as they are
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        EXPECT_FALSE(Model().Transfer());
        RunTo(c.device, c.image, 1);
        std::vector<TransferFigures> seen;
        ASSERT_TRUE(loop.RunUntil([&] {
            if (const auto& figures = Model().Transfer();
                figures && (seen.empty() || !(seen.back() == *figures))) {
                seen.push_back(*figures);
            }
            return !dlg->UpgradeInProgress();
        }));
        ASSERT_GE(seen.size(), 2u);
        EXPECT_FALSE(seen.front().bytesPerSecond);
        uint64_t last = 0;
        for (const auto& figures : seen) {
            EXPECT_EQ(figures.bytesTotal, c.bytes);
            EXPECT_GE(figures.bytesSent, last);
            EXPECT_LE(figures.bytesSent, c.bytes);
            last = figures.bytesSent;
        }
        EXPECT_GT(last, c.bytes / 2);
        EXPECT_FALSE(Model().Transfer());
        RunUntilIdleWindow();
    }
}

TEST_F(SimRunTest, KeyboardShowsThePasskeyUntilTheBondingSucceeds) {
    prompts.whilePasskeyShown = [&] { loop.AdvanceBy(5000); };  // the operator types it
    ChooseSample("eeprom");
    ScanAndSelect("Keyboard");
    dlg->UpdateOrAbort();
    RunUntilIdleWindow();
    ASSERT_FALSE(prompts.shown.empty());
    const auto& passkey = prompts.shown.front();
    EXPECT_EQ(passkey.kind, FakeUserPrompts::Kind::Passkey);
    EXPECT_EQ(passkey.caption, "Keyboard (00:02:5b:00:d3:01)");  // the device it is for
    EXPECT_EQ(passkey.text.size(), 6u);
    EXPECT_EQ(passkey.text.find_first_not_of("0123456789"), std::string::npos);
    const auto logs = TakeLogs();
    EXPECT_NE(
        std::find(logs.begin(), logs.end(), "LOG_STATUS Device has been updated successfully."),
        logs.end());
}

TEST_F(SimRunTest, UnpluggedDongleClosesTheTool) {
    radio->Dongle().Unplug();
    loop.AdvanceBy(100);
    EXPECT_TRUE(dlg->Ended());
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text.rfind("Unable to detect the Vornik BT4.0", 0), 0u);
    EXPECT_FALSE(settings.writes.empty());
}

class SuspendDuringARunTest : public SimRunTest {
protected:
    // Suspends and resumes the PC while the VM upgrade runs.
    void SuspendAndResume() {
        RunTo("Headset", "flash", 30);
        radio->Dongle().Suspend();
        radio->Dongle().Resume();
        loop.AdvanceBy(2500);
        ASSERT_FALSE(dlg->HardwareNotReady());
        RunUntilIdleWindow();
        TakeLogs();
    }
};

TEST_F(SuspendDuringARunTest, EndsTheRunAndReturnsToIdle) {
    SuspendAndResume();
    EXPECT_FALSE(dlg->UpgradeInProgress());
    EXPECT_TRUE(Enabled(IDC_SCAN));
    // The engine learns of the lost link when the restarted host reports ready.
    EXPECT_EQ(Outcomes(), (std::vector<std::string>{"FAILED", "UPGRADER_IDLE", "UPGRADER_IDLE"}));
}

// The writes queued for the link that the suspend ended must not stay at the head of the
// queue, or the next run's first write waits behind them for ever.
TEST_F(SuspendDuringARunTest, TheNextRunSucceeds) {
    SuspendAndResume();
    TakeReplies();
    ScanAndSelect("Headset");
    dlg->UpdateOrAbort();
    RunUntilIdleWindow(600000);
    EXPECT_EQ(Outcomes(), (std::vector<std::string>{"OK", "UPGRADER_IDLE", "UPGRADER_IDLE"}));
}

TEST_F(SimRunTest, ResumeWithoutTheDongleClosesTheTool) {
    radio->Dongle().Suspend();
    loop.RunUntilIdle();
    EXPECT_TRUE(dlg->HardwareNotReady());
    radio->Dongle().Unplug();
    radio->Dongle().Resume();
    loop.AdvanceBy(2100);
    EXPECT_TRUE(dlg->Ended());
    EXPECT_FALSE(settings.writes.empty());
}

}  // namespace

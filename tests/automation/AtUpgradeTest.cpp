#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>

#include "app/ControlIds.h"
#include "automation/AtServerFixture.h"
#include "image/EepromFixture.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

constexpr const char* kProgressPrefix = "UPGRADE_PROGRESS=";

bool IsProgress(const std::string& line) { return line.rfind(kProgressPrefix, 0) == 0; }
int ProgressOf(const std::string& line) {
    return std::stoi(line.substr(std::string_view(kProgressPrefix).size()));
}

class AtUpgradeTest : public AtServerTest {
protected:
    // Sets the image, scans, selects `device` and sends AT+OTAUPDATE, all over TCP; returns
    // once the controller runs the upgrade. AT+OTAUPDATE has no reply of its own.
    void StartUpgrade(const std::string& device, const std::string& kind, uint32_t words = 512) {
        StartUpgradeOf(device, Sample(kind, words));
    }
    void StartUpgradeOf(const std::string& device, const std::string& image) {
        ASSERT_EQ(Command("AT+SET_IMAGE=" + image + ",0"), "OK");
        EXPECT_EQ(Text(IDC_IMAGE_PATH), image);
        ScanAll();
        ASSERT_EQ(Command("AT+SELECT_DEVICE=" + device), "OK");
        ASSERT_TRUE(client->Send("AT+OTAUPDATE=1"));
        ASSERT_TRUE(Await(*client, [&] { return dlg->UpgradeInProgress(); }));
        EXPECT_FALSE(client->HasLine());
    }

    nlohmann::json DumpReport(std::string address) {
        std::replace(address.begin(), address.end(), ':', '-');
        return nlohmann::json::parse(ReadFile(dir / "dump" / (address + ".json")));
    }

    // Checks that `lines` are progress lines in rising order followed by `outcome`.
    static void ExpectProgressThen(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& outcome) {
        ASSERT_GT(lines.size(), outcome.size());
        const auto tail = lines.end() - static_cast<ptrdiff_t>(outcome.size());
        EXPECT_EQ(std::vector<std::string>(tail, lines.end()), outcome);
        int last = -1;
        for (auto line = lines.begin(); line != tail; ++line) {
            ASSERT_TRUE(IsProgress(*line)) << *line;
            EXPECT_GE(ProgressOf(*line), last);
            last = ProgressOf(*line);
        }
    }
};

struct MethodCase {
    const char* device;
    const char* address;
    const char* image;
    const char* method;
};

// The image is given only over TCP, on settings that hold no image path: the file the
// controller checks is the one it sends.
TEST_F(AtUpgradeTest, WholeUpgradeDrivenOverTcpWithEachMethod) {
    Boot();
    const MethodCase cases[] = {
        {"Tag", "00:02:5b:00:a5:a5", "eeprom", "bootloader"},
        {"Headset", "00:02:5b:00:b1:01", "flash", "vmupgrade"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        StartUpgrade(c.device, c.image);
        ASSERT_TRUE(RunLoopUntil([&] { return !dlg->UpgradeInProgress(); }));
        ExpectProgressThen(LinesUntil(*client, "UPGRADER_IDLE"), {"OK", "UPGRADER_IDLE"});
        // The device restarts and drops the link: the window returns to idle.
        ASSERT_TRUE(RunLoopUntil([&] { return Enabled(IDC_SELECT_IMAGE); }));
        EXPECT_EQ(LinesUntil(*client, "UPGRADER_IDLE"), std::vector<std::string>{"UPGRADER_IDLE"});
        const auto report = DumpReport(c.address);
        EXPECT_EQ(report["method"], c.method);
        EXPECT_EQ(report["outcome"], "complete") << report.dump();
    }
}

class AtKeyMergeTest : public AtUpgradeTest, public ::testing::WithParamInterface<double> {};

// An EEPROM image whose key section has an address line too short to take the bootloader
// device's identity. At no link latency the device's answers and the end of its link come at
// the same point of time as the failure; the failure is still handled first, and no outcome
// (such as a cancellation) follows the run's end.
TEST_P(AtKeyMergeTest, AFailedKeyMergeEndsTheRunWithNoLaterOutcome) {
    speed = GetParam();
    Boot();
    EepromFixture image;
    image.replaced[17] = "@000011 12";
    StartUpgradeOf("Tag", dir.Write("short-address-line.img", image.Text()).string());
    ASSERT_TRUE(RunLoopUntil([&] { return !dlg->UpgradeInProgress(); }));
    ASSERT_TRUE(RunLoopUntil([&] { return Enabled(IDC_SELECT_IMAGE); }));
    loop.AdvanceBy(5000);
    ASSERT_TRUE(client->Send("AT+RESET"));
    auto lines = LinesUntil(*client, "OK");
    lines.erase(std::remove_if(lines.begin(), lines.end(), IsProgress), lines.end());
    // The run's end and, once the link has dropped, the window's return to idle; no outcome
    // line (the merge's failure is told in the status log), before AT+RESET's OK.
    EXPECT_EQ(lines, (std::vector<std::string>{"UPGRADER_IDLE", "UPGRADER_IDLE", "OK"}));
    const std::string& log = dlg->Model().Log().Text();
    EXPECT_NE(log.find("Failed to merge the image and key file."), std::string::npos) << log;
    EXPECT_EQ(log.find("Download cancelled."), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(LinkSpeeds, AtKeyMergeTest, ::testing::Values(0.0, 0.01, 1.0));

TEST_F(AtUpgradeTest, CancelConnectingEndsARunOrSaysThereIsNone) {
    Boot();
    // While the connection attempt is unanswered, the window returns to idle at once.
    StartUpgrade("Silent", "eeprom");
    EXPECT_EQ(Command("AT+CANCEL_CONNECTING"), "UPGRADER_IDLE");
    EXPECT_FALSE(dlg->UpgradeInProgress());
    EXPECT_EQ(Text(IDC_UPDATE), "Upgrade");
    loop.AdvanceBy(1000);  // the host confirms the cancelled attempt: idle once more
    ASSERT_TRUE(client->Send("AT+CANCEL_CONNECTING"));
    EXPECT_EQ(LinesUntil(*client, "UPGRADE NOT IN PROGRESS"),
              (std::vector<std::string>{"UPGRADER_IDLE", "UPGRADE NOT IN PROGRESS"}));

    // During the transfer the engine aborts and reports how the run ended.
    ASSERT_EQ(Command("AT+SELECT_DEVICE=Tag"), "OK");
    ASSERT_TRUE(client->Send("AT+OTAUPDATE=1"));
    ASSERT_TRUE(Await(*client, [&] { return dlg->UpgradeInProgress(); }));
    ASSERT_TRUE(RunLoopUntil([&] { return dlg->Model().Progress() >= 20; }));
    ASSERT_TRUE(client->Send("AT+CANCEL_CONNECTING"));
    ASSERT_TRUE(Await(*client, [&] { return Text(IDC_UPDATE) == "Aborting"; }));
    ASSERT_TRUE(RunLoopUntil([&] { return !dlg->UpgradeInProgress(); }));
    ExpectProgressThen(LinesUntil(*client, "UPGRADER_IDLE"), {"CANCELLED", "UPGRADER_IDLE"});
    ASSERT_TRUE(RunLoopUntil([&] { return Enabled(IDC_SELECT_IMAGE); }));  // the link drops
    EXPECT_EQ(LinesUntil(*client, "UPGRADER_IDLE"), std::vector<std::string>{"UPGRADER_IDLE"});
    EXPECT_EQ(Command("AT+RESET"), "OK");  // nothing else came in between
}

TEST_F(AtUpgradeTest, AClientThatLeavesMidUpgradeLeavesTheUpgradeRunning) {
    Boot();
    StartUpgrade("Headset", "flash");
    ASSERT_TRUE(RunLoopUntil([&] { return dlg->Model().Progress() >= 30; }));
    const auto before =
        LinesUntil(*client, "UPGRADE_PROGRESS=" + std::to_string(dlg->Model().Progress()));
    ASSERT_FALSE(before.empty());
    client->Close();
    ASSERT_TRUE(RunLoopUntil([&] { return dlg->Model().Progress() >= 60; }));

    client = Connect();
    EXPECT_EQ(Command("AT+PING"), "*WRONG_AT_CMD: AT+PING");
    ASSERT_TRUE(RunLoopUntil([&] { return !dlg->UpgradeInProgress(); }));
    const auto after = LinesUntil(*client, "UPGRADER_IDLE");
    ExpectProgressThen(after, {"OK", "UPGRADER_IDLE"});
    EXPECT_GE(ProgressOf(after.front()), 60);
    EXPECT_EQ(DumpReport("00:02:5b:00:b1:01")["outcome"], "complete");
}

// Commands and their replies go back and forth while the controller streams the run's lines
// on the same connection, partly at the same moment from the loop thread: every line arrives
// whole, the replies in the order of the commands, the progress lines in their own order.
TEST_F(AtUpgradeTest, TwoThousandCommandsDuringAVmUpgrade) {
    Boot();
    // An image whose data takes about as long to stream as the commands take.
    StartUpgrade("Headset", "flash", 4096);
    ASSERT_TRUE(RunLoopUntil([&] { return dlg->Model().Progress() > 0; }));
    constexpr int kCommands = 2000;
    constexpr uint64_t kStepMs = 5;
    std::vector<std::string> runLines;
    std::set<int> commandsWithRunLines;
    for (int i = 0; i < kCommands; ++i) {
        // Half of them stay on the server thread, half are handed to the loop thread.
        const bool handOver = i % 2 == 1;
        const std::string tag = std::to_string(i);
        ASSERT_TRUE(client->Send(handOver ? "AT+SELECT_DEVICE=n" + tag : "AT+PING" + tag));
        const std::string reply =
            handOver ? "*UNABLE_TO_LOCATE_DEVICE" : "*WRONG_AT_CMD: AT+PING" + tag;
        loop.AdvanceBy(kStepMs);
        std::optional<std::string> got;
        ASSERT_TRUE(Await(*client, [&] {
            while (!got && (got = client->TakeLine())) {
                if (IsProgress(*got) || *got == "OK" || *got == "UPGRADER_IDLE") {
                    runLines.push_back(*got);
                    commandsWithRunLines.insert(i);
                    got.reset();
                }
            }
            return got.has_value();
        })) << i;
        ASSERT_EQ(*got, reply) << i;
    }
    ASSERT_TRUE(RunLoopUntil([&] { return !dlg->UpgradeInProgress(); }));
    const auto rest = LinesUntil(*client, "UPGRADER_IDLE");
    runLines.insert(runLines.end(), rest.begin(), rest.end());
    ExpectProgressThen(runLines, {"OK", "UPGRADER_IDLE"});
    EXPECT_GT(commandsWithRunLines.size(), 200u);
    EXPECT_LT(*commandsWithRunLines.begin(), kCommands / 10);
    EXPECT_GT(*commandsWithRunLines.rbegin(), kCommands * 9 / 10);
}

}  // namespace

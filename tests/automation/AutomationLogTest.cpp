/*
 * Checks the automation log both through the AT server and on its own. Through the server, the log
 * opens at the first AT+LOG_FOLDER, and later folders are only recorded. A direct CAutomationLog
 * names its file from the folder text and the clock, appends when opened again in the same second,
 * and can be opened after a failed attempt.
 */
#include <filesystem>

#include "automation/AtServerFixture.h"
#include "automation/AutomationLog.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

TEST_F(AtServerTest, AutomationLogHoldsTheRecognisedCommandsAfterTheFirstLogFolder) {
    // Shows up as ".007" in every line's time stamp.
    clock.now.millisecond = 7;
    Boot();
    const auto first = dir / "first";
    const auto second = dir / "second";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);

    EXPECT_EQ(Command("AT+RESET"), "OK");  // the log is not open yet
    EXPECT_EQ(Command("AT+LOG_FOLDER=" + first.string() + "/"), "OK");
    EXPECT_EQ(Command("AT+SELECT_DEVICE=%s%n"), "*UNABLE_TO_LOCATE_DEVICE");
    // Logged as a command, but the log stays in the first folder, so the second stays empty.
    EXPECT_EQ(Command("AT+LOG_FOLDER=" + second.string() + "/"), "OK");
    // Neither this nor AT+NOPE is recognised, so neither appears in the file below.
    EXPECT_EQ(Command("hello"), "*FAILED: hello");
    EXPECT_EQ(Command("AT+NOPE"), "*WRONG_AT_CMD: AT+NOPE");
    EXPECT_EQ(Command("AT+SCAN=0"), "OK");

    EXPECT_TRUE(std::filesystem::is_empty(second));
    EXPECT_EQ(ReadFile(first / "2026-03-07-090504-otau.log"),
              "09:05:04.007 AT+SELECT_DEVICE=%s%n\n"
              "09:05:04.007    AT->Search for device\n"
              "09:05:04.007    AT->Unable to locate device\n"
              "09:05:04.007 AT+LOG_FOLDER=" +
                  second.string() +
                  "/\n"
                  "09:05:04.007 AT+SCAN=0\n"
                  "09:05:04.007    AT->Scanning complete\n");
}

TEST(AutomationLogFile, OpeningsInTheSameSecondAppendToOneFileNamedAfterTheFolderText) {
    TempDir dir;
    FixedWallClock clock;
    clock.now = LocalTime{2016, 3, 1, 14, 25, 30, 0};
    for (int run = 0; run < 2; ++run) {
        CAutomationLog log(clock);
        log.WriteAutomationLog("before");  // closed: dropped
        EXPECT_EQ(log.OpenAutomationLog((dir / "logs").string()), 0);
        log.WriteAutomationLog("run " + std::to_string(run));
    }
    // Without a trailing separator the file lies beside the folder.
    EXPECT_EQ(ReadFile(dir / "logs2016-03-01-142530-otau.log"),
              "14:25:30.000 run 0\n14:25:30.000 run 1\n");

    CAutomationLog unwritable(clock);
    dir.Write("file", "");
    // A folder path under a plain file cannot be created: a nonzero result, and the log stays
    // closed.
    EXPECT_NE(unwritable.OpenAutomationLog((dir / "file/").string()), 0);
    EXPECT_FALSE(unwritable.IsOpen());
    EXPECT_EQ(unwritable.OpenAutomationLog((dir / "logs").string()), 0);  // a later try works
}

}  // namespace

/*
 * Tests the notify path: PostEvent and PostLog queue records, and the target installed by
 * SetNotifyTarget receives them on a ManualEventLoop. Records arrive in posting order and only
 * once the loop runs. The fixture's target appends each record to records, and TearDown clears the
 * target so no later test delivers into a dead fixture. The remaining tests cover text helpers:
 * log-line formatting, names of codes, levels and kinds, and BLE address text and parsing.
 */
#include "core/EventBus.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/LogLine.h"
#include "core/ManualEventLoop.h"

using namespace mirelo;

namespace {

class EventBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The target runs on loop, so records changes only while the test runs the loop.
        SetNotifyTarget(loop, [this](NotifyRecord& r) { records.push_back(r); });
    }
    void TearDown() override { ClearNotifyTarget(); }

    ManualEventLoop loop;
    std::vector<NotifyRecord> records;
};

}  // namespace

TEST_F(EventBusTest, DeliversRecordsOnTheLoopInPostingOrder) {
    PostEvent(EV_DEVICE_FOUND, DeviceEntry{"Sensor", BleAddress{}});
    PostLog("Scanning for devices...", LOG_STATUS);
    PostEvent(EV_UPGRADE_STATUS, UpgradeStatus{STATUS_PROGRESS, 42});
    EXPECT_TRUE(records.empty());  // nothing runs until the loop does
    loop.RunUntilIdle();
    ASSERT_EQ(records.size(), 3u);
    const auto& found = std::get<EventRecord>(records[0]);
    EXPECT_EQ(found.code, EV_DEVICE_FOUND);
    EXPECT_EQ(std::get<DeviceEntry>(found.data).name, "Sensor");
    const auto& log = std::get<LogRecord>(records[1]);
    EXPECT_EQ(log.level, LOG_STATUS);
    EXPECT_EQ(log.text, "Scanning for devices...");
    const auto& status = std::get<UpgradeStatus>(std::get<EventRecord>(records[2]).data);
    EXPECT_EQ(status.kind, STATUS_PROGRESS);
    EXPECT_EQ(status.value, 42);
}

// Another thread posts 200 events while this thread posts two logs. A total of 202 shows nothing
// was lost, and the logs must keep their own relative order among the events.
TEST_F(EventBusTest, LogPostedBetweenAnotherThreadsEventsKeepsItsPlace) {
    std::thread poster([] {
        for (int i = 0; i < 200; ++i) PostEvent(EV_SCAN_STARTED);
    });
    PostLog("first", LOG_INFO);
    PostLog("second", LOG_INFO);
    poster.join();
    loop.RunUntilIdle();
    ASSERT_EQ(records.size(), 202u);
    std::vector<std::string> logs;
    for (auto& r : records) {
        if (auto* log = std::get_if<LogRecord>(&r)) logs.push_back(log->text);
    }
    EXPECT_EQ(logs, (std::vector<std::string>{"first", "second"}));
}

// Once the target is cleared, a posted record is dropped and does not wait for a later target.
TEST_F(EventBusTest, RecordsPostedWithoutATargetAreLost) {
    ClearNotifyTarget();
    PostLog("lost", LOG_ERROR);
    loop.RunUntilIdle();
    EXPECT_TRUE(records.empty());
}

// INFO and STATUS both print the word Status. Any other level value, such as 7 or -1, prints
// Unknown, and the time prints as two-digit hh:mm:ss.
TEST(LogLine, FormatsEachLevelWithItsWord) {
    const LocalTime t{2026, 12, 12, 9, 5, 7, 0};
    const std::pair<int32_t, std::string> cases[] = {
        {LOG_INFO, "09:05:07 Status: x"}, {LOG_STATUS, "09:05:07 Status: x"},
        {LOG_ERROR, "09:05:07 Error: x"}, {LOG_WARNING, "09:05:07 Warning: x"},
        {7, "09:05:07 Unknown: x"},       {-1, "09:05:07 Unknown: x"},
    };
    for (const auto& [level, line] : cases) EXPECT_EQ(FormatLogLine(t, level, "x"), line);
}

// A value with no name gives an empty string, not null, which is what lets EXPECT_STREQ compare
// it.
TEST(OtaNotifyNames, NameEveryCodeLevelAndKind) {
    EXPECT_STREQ(EventCodeName(EV_DEVICE_FOUND), "EV_DEVICE_FOUND");
    EXPECT_STREQ(EventCodeName(EV_OTA_MODE), "EV_OTA_MODE");
    EXPECT_STREQ(EventCodeName(307), "");
    EXPECT_STREQ(LogLevelName(LOG_WARNING), "LOG_WARNING");
    EXPECT_STREQ(LogLevelName(7), "");
    EXPECT_STREQ(StatusKindName(STATUS_ABORTED), "STATUS_ABORTED");
    EXPECT_STREQ(StatusKindName(3), "");
}

// nap supplies the two most significant bytes, uap the next one, and lap the low three. For
// example, nap 0x12 shows as 00:12 and lap 0x56 as 00:00:56. Raw bytes are stored least
// significant first, so they print reversed. SameDevice ignores type but compares uap.
TEST(BleAddressText, ShowsMostSignificantByteFirst) {
    BleAddress a;
    a.nap = 0x12;
    a.uap = 0x34;
    a.lap = 0x56;
    EXPECT_EQ(AddressToText(a), "00:12:34:00:00:56");
    a.nap = 0xA1B2;
    a.lap = 0xC3D4E5;
    EXPECT_EQ(AddressToText(a), "a1:b2:34:c3:d4:e5");
    const uint8_t raw[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(RawAddressToText(raw), "11:22:33:44:55:66");
    BleAddress b = a;
    b.type = 1;
    EXPECT_TRUE(SameDevice(a, b));
    b.uap = 0;
    EXPECT_FALSE(SameDevice(a, b));
}

// Parsing accepts upper-case hex, and the text it produces is lower case. It rejects an empty
// string, five fields, dash separators and a non-hex digit.
TEST(BleAddressText, ParsesWhatItShows) {
    BleAddress parsed;
    ASSERT_TRUE(ParseAddressText("A1:b2:34:c3:d4:e5", parsed));
    EXPECT_EQ(AddressToText(parsed), "a1:b2:34:c3:d4:e5");
    const auto raw = ParseRawAddressText("11:22:33:44:55:66");
    ASSERT_TRUE(raw);
    EXPECT_EQ(RawAddressToText(raw->data()), "11:22:33:44:55:66");
    for (const char* bad : {"", "11:22:33:44:55", "11-22-33-44-55-66", "11:22:33:44:55:6g"}) {
        EXPECT_FALSE(ParseAddressText(bad, parsed)) << bad;
    }
}

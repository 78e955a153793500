/*
 * Tests how the controller turns host events into device-list rows, log lines and control states,
 * and how its log box is filled. Tests post events or log records and then run the manual loop.
 * RunUntilIdle handles them, stamping each line and passing it to the record observer and the log
 * file. AdvanceBy lets the timed drain move pending lines into the model's log text, trimming the
 * front when the box is full. ViewLog stands in for a view and records the observer calls the
 * model makes.
 */
#include "app/FakeHostControllerTest.h"
#include "core/EventBus.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

// Records what a view would learn from the model.
class ViewLog : public DialogModelObserver {
public:
    void OnDeviceListChanged() override { calls.push_back("list"); }
    void OnLogAppended(std::string_view text) override {
        calls.push_back("append " + std::to_string(text.size()));
    }
    void OnLogFrontDeleted(size_t characters) override {
        calls.push_back("delete " + std::to_string(characters));
    }
    std::vector<std::string> calls;
};

class EventTableTest : public FakeHostControllerTest {
protected:
    // Each test starts from a host that has reported ready, with the start-up logs and host calls
    // already taken.
    void SetUp() override { StartReady(); }

    std::vector<std::string> RowTexts() const {
        std::vector<std::string> rows;
        for (const auto& row : Model().Rows()) rows.push_back(row.address + " " + row.name);
        return rows;
    }
};

TEST_F(EventTableTest, DeviceEventsKeepOneRowPerAddress) {
    // Address(n) shows as "00:02:5b:00:00:0n", since the nap is 0x0002 and the uap is 0x5b.
    PostEvent(EV_DEVICE_FOUND, DeviceEntry{"Sensor", Address(1)});
    PostEvent(EV_DEVICE_FOUND, DeviceEntry{"Meter", Address(2)});
    PostEvent(EV_DEVICE_FOUND, DeviceEntry{"Renamed", Address(1)});  // name only
    PostEvent(EV_DEVICE_BONDED, DeviceEntry{"Bonded", Address(2)});  // listed: nothing
    PostEvent(EV_DEVICE_BONDED, DeviceEntry{"Keyboard", Address(3)});
    PostEvent(EV_DEVICE_DEBONDED, DeviceEntry{"", Address(4)});  // not listed: nothing
    loop.RunUntilIdle();
    // The address added last is at the top: 3, then 2, then 1. A later found event for address 1
    // renames it without moving its row.
    EXPECT_EQ(RowTexts(),
              (std::vector<std::string>{"00:02:5b:00:00:03 Keyboard", "00:02:5b:00:00:02 Meter",
                                        "00:02:5b:00:00:01 Renamed"}));
    // The row's stored entry carries the new name as well, not only its text.
    EXPECT_EQ(Model().Rows()[2].entry.name, "Renamed");

    PostEvent(EV_DEVICE_DEBONDED, DeviceEntry{"", Address(2)});
    loop.RunUntilIdle();
    EXPECT_EQ(RowTexts(), (std::vector<std::string>{"00:02:5b:00:00:03 Keyboard",
                                                    "00:02:5b:00:00:01 Renamed"}));
    EXPECT_TRUE(dlg->IsDeviceListed("00:02:5b:00:00:01"));
    EXPECT_FALSE(dlg->IsDeviceListed("00:02:5B:00:00:01"));  // case-sensitive
}

struct LoggedEvent {
    uint16_t code;
    EventData data;
    std::vector<std::string> logs;
};

TEST_F(EventTableTest, EventsLogTheirLinesAtTheirLevels) {
    // A case with an empty list expects no line at all. Examples are an OTA-mode result of 0, a
    // challenge result of 1, and an OTA mode other than 1 or 2 logging an error instead of a
    // status.
    const std::vector<LoggedEvent> cases = {
        {EV_HARDWARE_NOT_READY,
         {},
         {"LOG_ERROR Hardware is not ready. Restart the application and try again."}},
        {EV_ENCRYPTION_FAILED, {}, {"LOG_ERROR Encryption failed."}},
        {EV_SET_OTA_MODE_RESULT, int32_t{0}, {}},
        {EV_SET_OTA_MODE_RESULT, int32_t{3}, {"LOG_ERROR Failed to set the OTA mode."}},
        {EV_SET_APP_POSITION_RESULT,
         int32_t{-2},
         {"LOG_ERROR Failed to set the current application position (code = -2)."}},
        {EV_APP_POSITION, uint8_t{2}, {"LOG_INFO Current application position is 2."}},
        {EV_CHALLENGE_RESULT, int32_t{1}, {}},
        {EV_CHALLENGE_RESULT, int32_t{0}, {"LOG_ERROR Challenge-Response confirmation failed"}},
        {EV_OTA_VERSION, uint8_t{5}, {"LOG_INFO Connected to OTA version 5."}},
        {EV_READ_ADDRESS_FAILED, {}, {"LOG_ERROR Failed to read the Bluetooth address of device."}},
        {EV_OTA_MODE,
         uint8_t{2},
         {"LOG_STATUS Detected the Vornik Mirelo OTA Update Application service."}},
        {EV_OTA_MODE, uint8_t{1}, {"LOG_STATUS OTA bootloader mode is supported."}},
        {EV_OTA_MODE,
         uint8_t{9},
         {"LOG_ERROR Failed to find supported OTA update methods on the Device."}},
        {EV_SCAN_STARTED, {}, {}},
        {EV_APP_POSITION_UNSUPPORTED, {}, {}},
        {150, int32_t{1}, {}},
        {EV_HARDWARE_READY, {}, {"LOG_INFO Hardware is ready."}},
    };
    for (const auto& event : cases) {
        SCOPED_TRACE(event.code);
        PostEvent(event.code, event.data);
        loop.RunUntilIdle();
        // TakeLogs empties the collection, so each case is compared only with what its own event
        // logged.
        EXPECT_EQ(TakeLogs(), event.logs);
    }
}

TEST_F(EventTableTest, LogLinesCarryTimeAndLevelWord) {
    PostLog("info", LOG_INFO);
    PostLog("error", LOG_ERROR);
    PostLog("warning", LOG_WARNING);
    PostLog("status", LOG_STATUS);
    // A level outside the four named ones is written with the word Unknown.
    PostLog("seven", 7);
    loop.RunUntilIdle();
    clock.now.hour = 23;  // the stamp is the time the record was handled, not drained
    loop.AdvanceBy(100);
    const std::string& text = Model().Log().Text();
    // Searching from this test's first line skips the start-up lines already in the box; 09:05:04
    // is the fixed clock's time.
    EXPECT_EQ(text.substr(text.find("09:05:04 Status: info")),
              "09:05:04 Status: info\n09:05:04 Error: error\n09:05:04 Warning: warning\n"
              "09:05:04 Status: status\n09:05:04 Unknown: seven\n");
}

TEST_F(EventTableTest, MissingAesModuleDisablesTheChallengeControls) {
    dlg->OnChallengeResponseClicked();
    ASSERT_TRUE(Enabled(IDC_KEY));
    PostEvent(EV_AES_LIBRARY, false);
    loop.RunUntilIdle();
    EXPECT_EQ(TakeLogs(), std::vector<std::string>{
                              "LOG_WARNING Encryption file \"libvornikaes.so\" could not be found. "
                              "The Challenge-response mechanism has been disabled."});
    // With the library missing, the key box, the generate button and the challenge checkbox are
    // disabled, even though challenge-response was switched on just before.
    EXPECT_TRUE(EnabledAmong({IDC_KEY, IDC_GENERATE_KEY, IDC_CHALLENGE_RESPONSE}).empty());
    PostEvent(EV_AES_LIBRARY, true);
    loop.RunUntilIdle();
    EXPECT_EQ(TakeLogs(),
              std::vector<std::string>{"LOG_INFO Found encryption file \"libvornikaes.so\"."});
}

TEST_F(EventTableTest, DrainAppendsPendingLinesAndTrimsAFullBox) {
    ViewLog view;
    dlg->Model().SetObserver(&view);
    loop.AdvanceBy(300);  // nothing pending: the box is left alone
    EXPECT_TRUE(view.calls.empty());

    std::string burst;
    // Tops the box up to exactly 24000 lines, starting the numbering at the current count, so the
    // result does not depend on how many start-up lines are already there.
    for (size_t i = Model().Log().LineCount(); i < 24000; ++i) {
        burst += "line " + std::to_string(i) + "\n";
    }
    dlg->Model().AppendLog(burst);
    ASSERT_EQ(Model().Log().LineCount(), 24000u);
    const std::string& text = Model().Log().Text();
    size_t firstHundred = 0;
    // firstHundred ends as the offset just past the 100th newline, which is the length in
    // characters of the first 100 lines.
    for (int i = 0; i < 100; ++i) firstHundred = text.find('\n', firstHundred) + 1;
    const std::string line100 =
        text.substr(firstHundred, text.find('\n', firstHundred) + 1 - firstHundred);
    view.calls.clear();
    PostLog("next", LOG_STATUS);
    loop.AdvanceBy(100);
    // The front is deleted before the new text is appended. 100 lines go, then the 22 characters
    // of "09:05:04 Status: next\n" are added (8 for the time, 9 for " Status: ", 4 for "next", 1
    // for the newline).
    EXPECT_EQ(view.calls,
              (std::vector<std::string>{"delete " + std::to_string(firstHundred), "append 22"}));
    EXPECT_EQ(Model().Log().LineCount(), 24000u - 100 + 1);
    EXPECT_EQ(Model().Log().Text().rfind(line100, 0), 0u);

    // Close to the character limit the box is trimmed too.
    dlg->Model().SetLogLimit(Model().Log().Length() + 385);
    view.calls.clear();
    PostLog("more", LOG_STATUS);
    loop.AdvanceBy(100);
    ASSERT_EQ(view.calls.size(), 2u);
    // Only that the first call is a delete is checked, not how much it removes.
    EXPECT_EQ(view.calls[0].rfind("delete ", 0), 0u);
    dlg->Model().SetObserver(nullptr);
}

TEST_F(EventTableTest, LogFileGetsEachLineAsItIsHandled) {
    // The file name is the fixed clock's day, month, two-digit year, hour, minute and second after
    // "OTAUpgradeLog_".
    dlg->OnLogMenuCommand(ID_LOG_TO_FILE);
    EXPECT_TRUE(dlg->LogToFileChecked());
    PostLog("Scanning for devices...", LOG_STATUS);
    loop.RunUntilIdle();  // before any drain
    EXPECT_EQ(ReadFile(dir / "OTAUpgradeLog_070326090504.log"),
              "09:05:04 Status: Scanning for devices...\n");

    // Clear Log empties the box at once; lines still pending come with the next drain.
    PostLog("pending", LOG_STATUS);
    loop.RunUntilIdle();
    dlg->OnLogMenuCommand(ID_LOG_CLEAR);
    EXPECT_EQ(Model().Log().Text(), "");
    loop.AdvanceBy(100);
    // Only RunUntilIdle had run before the clear, so the first line had never been drained either,
    // and both lines reappear after it.
    EXPECT_EQ(Model().Log().Text(),
              "09:05:04 Status: Scanning for devices...\n"
              "09:05:04 Status: pending\n");

    // Off and on again in the same second: the same file, truncated.
    dlg->OnLogMenuCommand(ID_LOG_TO_FILE);
    EXPECT_FALSE(dlg->LogToFileChecked());
    PostLog("not in the file", LOG_STATUS);
    loop.RunUntilIdle();
    dlg->OnLogMenuCommand(ID_LOG_TO_FILE);
    // Reopening in the same second gives the same name and truncates the file, so both the earlier
    // line and the line logged while off are absent.
    EXPECT_EQ(ReadFile(dir / "OTAUpgradeLog_070326090504.log"), "");
}

}  // namespace

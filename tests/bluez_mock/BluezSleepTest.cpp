// The computer sleeps while `mirelo-ota --headless --backend bluez` runs: logind (a mock on the
// same bus as the mock bluetoothd) announces the sleep and the wake-up, and the tool stops its
// host before the sleep, starts it again after the wake-up, and keeps running.

#include "bluez_mock/BluezToolTest.h"
#include "bluez_mock/MockLogind.h"

namespace mirelo::test {
namespace {

constexpr uint32_t kWaitMs = 15000;
constexpr const char* kReady = "Hardware is ready.";

// How often `what` occurs in `text`.
size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

class BluezSleepTest : public BluezToolTest {
protected:
    // Waits until the tool's status log shows `kReady` `times` times.
    static bool ReadyTimes(ChildProcess& tool, size_t times) {
        return tool.ReadUntil([times](const std::string& out,
                                      const std::string&) { return Count(out, kReady) >= times; },
                              kWaitMs);
    }
    // Waits until the mock logind lists `count` locks.
    bool LocksListed(MockLogind& logind, size_t count) {
        return mock->WaitFor([&] { return logind.Inhibitors().size() == count; }, kWaitMs);
    }
    // Waits until the mock bluetoothd logged `times` calls of `method`.
    bool BluetoothdCalls(const std::string& method, size_t times) {
        return mock->WaitFor(
            [&] {
                return Count(ReadFile(mock->Directory() / "dbusmock.log"), " " + method + " ") ==
                       times;
            },
            kWaitMs);
    }
};

TEST_F(BluezSleepTest, StopsTheHostBeforeTheSleepAndStartsItAgainAfterTheWakeUp) {
    StartMock();
    MockLogind logind(mock->Address(), mock->Directory() / "logind.log");
    ASSERT_EQ(logind.Error(), "");
    auto tool = mock->StartTool(
        {"--headless", "--backend", "bluez", "--at-port", "0", "--at-bind", "127.0.0.1"});
    ASSERT_TRUE(ReadyTimes(*tool, 1)) << tool->Out() << tool->Err();
    ASSERT_TRUE(LocksListed(logind, 1));
    EXPECT_TRUE(BluetoothdCalls("RequestDefaultAgent", 1));

    // The host stops (its pairing agent leaves bluetoothd) and the lock is let go.
    logind.AnnounceSleep(true);
    ASSERT_TRUE(LocksListed(logind, 0));
    EXPECT_TRUE(BluetoothdCalls("UnregisterAgent", 1));

    logind.AnnounceSleep(false);
    ASSERT_TRUE(ReadyTimes(*tool, 2)) << tool->Out() << tool->Err();
    ASSERT_TRUE(LocksListed(logind, 1));
    EXPECT_TRUE(BluetoothdCalls("RequestDefaultAgent", 2));

    // The tool runs on and ends as asked.
    tool->Stop();
    EXPECT_EQ(tool->Wait(kWaitMs), 0);
    EXPECT_EQ(tool->Out().find("not told when this computer sleeps"), std::string::npos)
        << tool->Out();
}

}  // namespace
}  // namespace mirelo::test

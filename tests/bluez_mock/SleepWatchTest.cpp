// The watch of the computer's sleep in this process, on the real-time loop the tool uses: the
// lock it holds with the mock logind, the suspend and resume it hands on, a lock logind
// refuses, and a bus without logind or no bus at all.

#include "bluez/SleepWatch.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bluez_mock/LoopWait.h"
#include "bluez_mock/MockBluez.h"
#include "bluez_mock/MockLogind.h"
#include "core/EventBus.h"
#include "platform/QtEventLoop.h"

namespace mirelo::test {
namespace {

constexpr uint32_t kWaitTimerId = 0x7E57;
constexpr uint32_t kTimeoutMs = 5000;

class SleepWatchTest : public ::testing::Test {
protected:
    // What the controller was handed, with whether the lock was still held then.
    struct Handed {
        uint32_t code;
        bool lockHeld;
        size_t locksListed;
    };

    void SetUp() override {
        SetNotifyTarget(loop, [this](NotifyRecord& record) {
            if (const auto* log = std::get_if<LogRecord>(&record)) logs.push_back(*log);
        });
    }
    void TearDown() override {
        watch.reset();
        ClearNotifyTarget();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        // The loop's stopped timers are deleted later, by the main loop the tool would run.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Starts the watch on the bus at `address`.
    void StartWatch(const std::string& address) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        watch = std::make_unique<bluez::SleepWatch>(loop, [this](uint32_t code) {
            handed.push_back({code, watch->HoldsLock(), logind ? logind->Inhibitors().size() : 0});
        });
        watch->Start();
    }
    // Runs the loop until `done`, at most kTimeoutMs.
    bool RunUntil(const std::function<bool()>& done) {
        return RunLoopUntil(loop, kWaitTimerId, kTimeoutMs, done);
    }

    // Log records arrive as posted tasks: runs the ones posted so far.
    bool FlushLogs() {
        bool flushed = false;
        loop.Post([&flushed] { flushed = true; });
        return RunUntil([&flushed] { return flushed; });
    }

    int argc = 1;
    char name[16] = "sleep_watch";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    QtEventLoop loop;
    std::unique_ptr<MockLogind> logind;
    std::unique_ptr<bluez::SleepWatch> watch;
    std::vector<Handed> handed;
    std::vector<LogRecord> logs;
};

TEST_F(SleepWatchTest, HoldsALockWhileAwakeAndHandsOnSleepAndWakeUp) {
    MockBluez mock({"", true});
    ASSERT_EQ(mock.Error(), "");
    logind = std::make_unique<MockLogind>(mock.Address(), mock.Directory() / "logind.log");
    ASSERT_EQ(logind->Error(), "");
    StartWatch(mock.Address());

    ASSERT_TRUE(RunUntil([&] { return watch->HoldsLock() && logind->Inhibitors().size() == 1; }));
    const auto lock = logind->Inhibitors().front();
    EXPECT_EQ(lock.what, "sleep");
    EXPECT_EQ(lock.who, "mirelo-ota");
    EXPECT_EQ(lock.why, bluez::SleepWatch::kWhy);
    EXPECT_EQ(lock.mode, "delay");

    // The suspend is handed on while the lock still holds the sleep up; then it is let go.
    logind->AnnounceSleep(true);
    ASSERT_TRUE(RunUntil([&] { return !handed.empty() && logind->Inhibitors().empty(); }));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].code, 4u);
    EXPECT_TRUE(handed[0].lockHeld);
    EXPECT_EQ(handed[0].locksListed, 1u);
    EXPECT_FALSE(watch->HoldsLock());

    // A repeated announcement changes nothing; the wake-up is handed on and a new lock taken.
    logind->AnnounceSleep(true);
    logind->AnnounceSleep(false);
    ASSERT_TRUE(RunUntil([&] {
        return handed.size() >= 2 && watch->HoldsLock() && logind->Inhibitors().size() == 1;
    }));
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[1].code, 7u);
    ASSERT_TRUE(FlushLogs());
    EXPECT_TRUE(logs.empty());
}

TEST_F(SleepWatchTest, ARefusedLockIsToldOnceAndTheSleepIsStillHandedOn) {
    MockBluez mock({"", true});
    ASSERT_EQ(mock.Error(), "");
    const auto calls = mock.Directory() / "logind.log";
    logind = std::make_unique<MockLogind>(mock.Address(), calls);
    ASSERT_EQ(logind->Error(), "");
    logind->RefuseLocks();
    StartWatch(mock.Address());
    ASSERT_TRUE(RunUntil([&] { return !logs.empty(); }));
    EXPECT_NE(logs[0].text.find("Permission denied"), std::string::npos) << logs[0].text;

    // The lock is asked for again after the wake-up and refused again; the announcement that
    // follows the refusal shows that it was handled.
    const auto inhibitCalls = [&] {
        const std::string text = ReadFile(calls);
        size_t count = 0;
        for (size_t at = text.find(" Inhibit \""); at != std::string::npos;
             at = text.find(" Inhibit \"", at + 1)) {
            ++count;
        }
        return count;
    };
    logind->AnnounceSleep(true);
    logind->AnnounceSleep(false);
    ASSERT_TRUE(RunUntil([&] { return handed.size() == 2 && inhibitCalls() == 2; }));
    logind->AnnounceSleep(true);
    ASSERT_TRUE(RunUntil([&] { return handed.size() == 3; }));
    ASSERT_TRUE(FlushLogs());
    std::vector<uint32_t> codes;
    for (const Handed& h : handed) codes.push_back(h.code);
    EXPECT_EQ(codes, (std::vector<uint32_t>{4, 7, 4}));
    EXPECT_EQ(logs.size(), 1u);
    EXPECT_FALSE(watch->HoldsLock());
}

TEST_F(SleepWatchTest, WithoutLogindTheToolIsToldOnceAndNothingIsHandedOn) {
    MockBluez mock({"", true});  // a bus without logind
    ASSERT_EQ(mock.Error(), "");
    TempDir dir;
    const struct {
        const char* name;
        std::string address;
    } cases[] = {
        {"no logind", mock.Address()},
        {"no bus", "unix:path=" + (dir / "no-bus").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        StartWatch(c.address);
        ASSERT_TRUE(RunUntil([&] { return !logs.empty(); }));
        EXPECT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].level, LOG_INFO);
        EXPECT_NE(logs[0].text.find("not told when this computer sleeps"), std::string::npos)
            << logs[0].text;
        EXPECT_FALSE(watch->HoldsLock());
        EXPECT_TRUE(handed.empty());
        watch.reset();
    }
}

}  // namespace
}  // namespace mirelo::test

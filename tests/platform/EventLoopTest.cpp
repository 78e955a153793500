#include <gtest/gtest.h>

#include <QCoreApplication>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/PollEventLoop.h"
#include "platform/QtEventLoop.h"

using namespace mirelo;

namespace {

// The loops on real time: Qt's for the window and the poll loop for runs without one.
template <class Loop>
class RealEventLoopTest : public testing::Test {
protected:
    int m_argc = 1;
    char m_name[15] = "platform_tests";
    char* m_argv[2] = {m_name, nullptr};
    QCoreApplication m_app{m_argc, m_argv};
    Loop m_loop;
};

using RealLoops = testing::Types<QtEventLoop, PollEventLoop>;
TYPED_TEST_SUITE(RealEventLoopTest, RealLoops);

}  // namespace

TYPED_TEST(RealEventLoopTest, RunsPostedTasksInOrderNestedAndFromOtherThreads) {
    EventLoop& loop = this->m_loop;
    std::vector<int> order;
    bool invoked = false;
    // A task that waits in a nested loop for the task posted after it.
    loop.Post([&] {
        order.push_back(1);
        EXPECT_TRUE(loop.RunUntil([&] { return order.size() == 2; }));
        order.push_back(3);
    });
    loop.Post([&] { order.push_back(2); });
    std::thread other([&] { loop.InvokeAndWait([&] { invoked = loop.IsLoopThread(); }); });
    EXPECT_TRUE(loop.RunUntil([&] { return invoked; }));
    other.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(loop.KillTimer(42));
}

TYPED_TEST(RealEventLoopTest, ATimerReArmedOrReplacedInItsOwnTickRunsTheNewTask) {
    EventLoop& loop = this->m_loop;
    std::vector<std::string> ticks;
    loop.SetTimer(7, 10, [&] {
        ticks.push_back("first");
        // Replaced by its own tick: the new task runs from now on, the old one never again.
        loop.SetTimer(7, 10, [&] {
            ticks.push_back("second");
            if (ticks.size() == 3) {
                EXPECT_TRUE(loop.KillTimer(7));
            }
        });
    });
    EXPECT_TRUE(loop.RunUntil([&] { return ticks.size() == 3; }));
    EXPECT_FALSE(loop.KillTimer(7));  // stopped already
    // Armed again after the kill, with a task of its own.
    loop.SetTimer(7, 10, [&] {
        ticks.push_back("third");
        loop.KillTimer(7);
    });
    EXPECT_TRUE(loop.RunUntil([&] { return ticks.size() == 4; }));
    EXPECT_EQ(ticks, (std::vector<std::string>{"first", "second", "second", "third"}));
}

TYPED_TEST(RealEventLoopTest, ATimerRunsNoSoonerThanItsPeriodOnTheLoopsClock) {
    EventLoop& loop = this->m_loop;
    // Periods below the shortest are raised to it.
    for (const auto& [period, expected] : {std::pair{0u, EventLoop::kMinimumTimerPeriodMs},
                                           std::pair{10u, 10u}, std::pair{23u, 23u}}) {
        const uint64_t armed = loop.Now();
        uint64_t ran = 0;
        loop.SetTimer(3, period, [&] {
            ran = loop.Now();
            loop.KillTimer(3);
        });
        EXPECT_TRUE(loop.RunUntil([&] { return ran != 0; }));
        EXPECT_GE(ran, armed + expected) << "period " << period;
    }
}

TEST(PollEventLoop, ADueTimerWaitsForTheTasksPostedBeforeIt) {
    PollEventLoop loop;
    std::vector<std::string> order;
    loop.SetTimer(1, 10, [&] {
        loop.KillTimer(1);
        order.push_back("first timer");
        loop.Post([&] { order.push_back("its task"); });
    });
    loop.SetTimer(2, 10, [&] {
        loop.KillTimer(2);
        order.push_back("second timer");
    });
    EXPECT_TRUE(loop.RunUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"first timer", "its task", "second timer"}));
}

TEST(PollEventLoop, ACoarseTimerWaitsForAShortOneDueSoonAfterIt) {
    PollEventLoop loop;
    const uint64_t armed = loop.Now();
    uint64_t coarseRan = 0;
    uint64_t shortTicks = 0;
    // The coarse timer is due at +100, the short one at +55 and +110, within the coarse one's
    // slack: both run in one wake-up at +110, the coarse one first.
    loop.SetTimer(1, 100, [&] {
        loop.KillTimer(1);
        coarseRan = loop.Now();
        EXPECT_EQ(shortTicks, 1u);
    });
    loop.SetTimer(2, 55, [&] { ++shortTicks; });
    EXPECT_TRUE(loop.RunUntil([&] { return coarseRan != 0 && shortTicks == 2; }));
    EXPECT_GE(coarseRan, armed + 110);
}

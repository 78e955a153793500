/*
 * Tests ManualEventLoop, whose clock moves only when the test advances it. Posted tasks run in
 * posting order before any due timer. Timers repeat every period until killed and fire in due
 * order, with a tie going to the timer armed first. RunUntilIdle runs pending work without moving
 * time. Also covered are nested RunUntil waits, posting from a second thread and InvokeAndWait.
 */
#include "core/ManualEventLoop.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using mirelo::ManualEventLoop;

// Task c is posted from inside a while the queue drains, yet it still runs before the timer due at
// 100.
TEST(ManualEventLoop, RunsPostedTasksInOrderBeforeDueTimers) {
    ManualEventLoop loop;
    std::vector<std::string> order;
    loop.SetTimer(7, 100, [&] { order.push_back("timer"); });
    loop.Post([&] {
        order.push_back("a");
        loop.Post([&] { order.push_back("c"); });  // posted while running: still before the timer
    });
    loop.Post([&] { order.push_back("b"); });
    loop.AdvanceBy(100);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "timer"}));
}

// Trace: timer 1 fires every 100 and timer 3 every 200, while timer 2 fires once at 250 and kills
// itself. At 400, timer 3 (re-armed at 200) runs before timer 1 (re-armed at 300).
TEST(ManualEventLoop, TimersRepeatUntilKilledAndFireInDueOrder) {
    ManualEventLoop loop;
    std::vector<std::pair<uint64_t, int>> fired;
    loop.SetTimer(1, 100, [&] { fired.push_back({loop.Now(), 1}); });
    loop.SetTimer(2, 250, [&] {
        fired.push_back({loop.Now(), 2});
        loop.KillTimer(2);
    });
    loop.SetTimer(3, 200, [&] { fired.push_back({loop.Now(), 3}); });
    loop.AdvanceBy(400);
    // At a tie the timer armed first runs first: 3 was armed at 0, 1 re-armed at 100.
    const std::vector<std::pair<uint64_t, int>> expected = {{100, 1}, {200, 3}, {200, 1}, {250, 2},
                                                            {300, 1}, {400, 3}, {400, 1}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(loop.Now(), 400u);
    EXPECT_FALSE(loop.HasTimer(2));
    // KillTimer returns true only when a timer with that id was still armed.
    EXPECT_TRUE(loop.KillTimer(1));
    EXPECT_FALSE(loop.KillTimer(1));
}

// Setting id 5 again at 90 replaces its callback and restarts its period. It is then due at 190,
// so nothing fires by 180, and the firing at 190 adds 10, not 1.
TEST(ManualEventLoop, SetTimerAgainRestartsItsPeriod) {
    ManualEventLoop loop;
    int ticks = 0;
    loop.SetTimer(5, 100, [&] { ++ticks; });
    loop.AdvanceBy(90);
    loop.SetTimer(5, 100, [&] { ticks += 10; });
    loop.AdvanceBy(90);
    EXPECT_EQ(ticks, 0);
    loop.AdvanceBy(10);
    EXPECT_EQ(ticks, 10);
}

// A timer due at 50 stays pending, and Now remains 0.
TEST(ManualEventLoop, RunUntilIdleDoesNotMoveTime) {
    ManualEventLoop loop;
    bool fired = false;
    loop.SetTimer(1, 50, [&] { fired = true; });
    loop.RunUntilIdle();
    EXPECT_FALSE(fired);
    EXPECT_EQ(loop.Now(), 0u);
}

// Inside the task, RunUntil runs the other queued task and then advances time to the next timer
// until the predicate holds. That is why Now ends at 300.
TEST(ManualEventLoop, NestedRunUntilKeepsDispatchingAndWaitsForTimers) {
    ManualEventLoop loop;
    std::vector<std::string> order;
    bool answered = false;
    // A modal wait inside a task: the timer that ends it lies 300 ms ahead.
    loop.Post([&] {
        order.push_back("modal start");
        loop.SetTimer(9, 300, [&] {
            loop.KillTimer(9);
            answered = true;
        });
        EXPECT_TRUE(loop.RunUntil([&] { return answered; }));
        order.push_back("modal end");
    });
    loop.Post([&] { order.push_back("dispatched inside"); });
    loop.RunUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"modal start", "dispatched inside", "modal end"}));
    EXPECT_EQ(loop.Now(), 300u);
}

// With no tasks or timers pending and a predicate that never holds, RunUntil returns false instead
// of blocking.
TEST(ManualEventLoop, RunUntilGivesUpWhenNothingCanHappen) {
    ManualEventLoop loop;
    EXPECT_FALSE(loop.RunUntil([] { return false; }));
}

// This thread's values are offset by 10000 so the two streams can be told apart. Each stream must
// come out strictly increasing, while their interleaving is left unchecked.
TEST(ManualEventLoop, PostingFromAnotherThreadKeepsEachThreadsOrder) {
    ManualEventLoop loop;
    std::vector<int> seen;
    std::thread poster([&] {
        for (int i = 0; i < 1000; ++i) loop.Post([&seen, i] { seen.push_back(i); });
    });
    for (int i = 0; i < 1000; ++i) loop.Post([&seen, i] { seen.push_back(10000 + i); });
    poster.join();
    loop.RunUntilIdle();
    ASSERT_EQ(seen.size(), 2000u);
    int lastOther = -1, lastOwn = 9999;
    for (int v : seen) {
        int& last = v >= 10000 ? lastOwn : lastOther;
        EXPECT_GT(v, last);
        last = v;
    }
}

TEST(ManualEventLoop, InvokeAndWaitRunsOnTheLoopThread) {
    ManualEventLoop loop;
    std::thread::id ranOn;
    bool returned = false;
    std::thread caller([&] {
        loop.InvokeAndWait([&] { ranOn = std::this_thread::get_id(); });
        returned = true;
    });
    // RunUntil may return false before the caller thread has posted, so the loop yields and
    // retries. When the posted function runs on this thread, the caller is released.
    while (!loop.RunUntil([&] { return ranOn != std::thread::id(); })) {
        std::this_thread::yield();  // the other thread has not posted yet
    }
    caller.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    bool inline_ran = false;
    // No loop run is needed here, because on the loop thread the function runs before
    // InvokeAndWait returns.
    loop.InvokeAndWait([&] { inline_ran = true; });  // on the loop thread: runs at once
    EXPECT_TRUE(inline_ran);
}

// The time-ordered queue that runs the simulated radio on one loop timer.

#include <gtest/gtest.h>

#include "core/ManualEventLoop.h"
#include "sim/DeliveryQueue.h"

using namespace mirelo;
using namespace mirelo::sim;
using Strings = std::vector<std::string>;

namespace {
constexpr uint32_t kTimer = 0x51D0;
}  // namespace

TEST(DeliveryQueueTest, RunsTasksAtTheirTimeInSchedulingOrder) {
    ManualEventLoop loop;
    DeliveryQueue queue(loop, kTimer);
    Strings ran;
    const auto note = [&](const char* what) {
        return [&, what] { ran.push_back("@" + std::to_string(loop.Now()) + " " + what); };
    };
    queue.After(60, note("b"));
    queue.After(15, note("a"));
    queue.After(60, note("c"));
    queue.After(0, note("now"));
    // A task may schedule more: due at once, it runs at the same time, in the next pass.
    queue.After(15, [&] { queue.After(0, note("after a")); });
    loop.RunUntilIdle();
    EXPECT_EQ(ran, Strings{"@0 now"});
    loop.AdvanceBy(100);
    EXPECT_EQ(ran, (Strings{"@0 now", "@15 a", "@15 after a", "@60 b", "@60 c"}));
    EXPECT_EQ(queue.Pending(), 0u);
    EXPECT_FALSE(loop.HasTimer(kTimer));
}

TEST(DeliveryQueueTest, ATaskDueAtOnceRunsAfterWhatThePassPostedToTheLoop) {
    // At no latency an answer is due the moment its request goes out; the records the tool
    // posted before sending it are still handled first.
    ManualEventLoop loop;
    DeliveryQueue queue(loop, kTimer);
    Strings ran;
    queue.After(0, [&] {
        ran.push_back("answer 1");
        loop.Post([&] { ran.push_back("record posted by answer 1"); });
        queue.After(0, [&] {
            ran.push_back("answer 2");
            loop.Post([&] { ran.push_back("record posted by answer 2"); });
        });
    });
    queue.After(0, [&] { ran.push_back("answer 1b"); });  // due with answer 1: the same pass
    loop.RunUntilIdle();
    EXPECT_EQ(ran, (Strings{"answer 1", "answer 1b", "record posted by answer 1", "answer 2",
                            "record posted by answer 2"}));
    EXPECT_EQ(queue.Pending(), 0u);
}

TEST(DeliveryQueueTest, ANestedLoopInsideATaskRunsTheTasksAfterIt) {
    ManualEventLoop loop;
    DeliveryQueue queue(loop, kTimer);
    Strings ran;
    queue.After(10, [&] {
        ran.push_back("modal opens");
        // Like a modal prompt: the loop runs on until the later task has closed it.
        EXPECT_TRUE(loop.RunUntil([&] { return ran.size() == 2; }));
        ran.push_back("modal closed at " + std::to_string(loop.Now()));
    });
    queue.After(3000, [&] { ran.push_back("closes it"); });
    loop.AdvanceBy(5000);
    EXPECT_EQ(ran, (Strings{"modal opens", "closes it", "modal closed at 3000"}));
}

TEST(DeliveryQueueTest, NothingRunsOnceTheQueueIsGone) {
    ManualEventLoop loop;
    bool ran = false;
    {
        DeliveryQueue queue(loop, kTimer);
        queue.After(0, [&] { ran = true; });
        queue.After(50, [&] { ran = true; });
    }
    loop.AdvanceBy(100);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(loop.HasTimer(kTimer));
}

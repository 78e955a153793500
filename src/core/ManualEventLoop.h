#pragma once

#include <cstdint>
#include <map>
#include <thread>

#include "core/EventLoop.h"
#include "core/LoopTimers.h"
#include "core/TaskQueue.h"

namespace mirelo {

// An EventLoop on virtual time for tests: nothing happens until the test runs the loop,
// and time moves only through AdvanceBy (or a nested RunUntil that waits for a timer).
// The loop thread is the thread that constructed it.
class ManualEventLoop : public EventLoop {
public:
    ManualEventLoop();

    void Post(Task task) override;
    void SetTimer(uint32_t id, uint32_t periodMs, Task onTick) override;
    bool KillTimer(uint32_t id) override;
    bool RunUntil(const std::function<bool()>& done) override;
    uint64_t Now() const override;
    bool IsLoopThread() const override;

    // Runs posted tasks and the timers due now until nothing is left to do at this time.
    void RunUntilIdle();

    // Moves virtual time forward by `ms`, running every task and timer on the way in order.
    void AdvanceBy(uint64_t ms);

    bool HasTimer(uint32_t id) const;
    size_t PendingTasks() const;

private:
    bool RunOnePostedTask();
    // Runs the earliest timer due at or before `limit`; false when there is none.
    bool RunOneTimerDueBy(uint64_t limit);
    // Due time of the earliest timer, or false when none runs.
    bool NextTimerDue(uint64_t& due) const;

    TaskQueue m_tasks;  // any thread posts; everything else lives on the loop thread
    LoopTimers m_timers;
    uint64_t m_now = 0;
    uint64_t m_timerSequence = 0;
    std::thread::id m_loopThread;
};

}  // namespace mirelo

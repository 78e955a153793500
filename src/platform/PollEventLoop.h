#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <thread>

#include "core/EventLoop.h"
#include "core/LoopTimers.h"
#include "core/TaskQueue.h"

namespace mirelo {

// The EventLoop of the runs without a window: posted tasks and timers on one thread, which
// sleeps in ppoll until the earliest timer's deadline or until another thread posts. A task
// posted on the loop thread costs no system call and a timer wakes the thread once, at its
// deadline on the loop's millisecond clock: the simulated link's answers, which come every
// few milliseconds, cost one wake-up each. A timer of kCoarsePeriodMs or more (log drains,
// polls, time-outs) may run up to kCoarseSlackMs late to share the wake-up of a timer due
// then, as window timers keep only a coarse resolution; shorter ones run at their deadline.
// Construct it on the thread that runs it.
class PollEventLoop : public EventLoop {
public:
    static constexpr uint32_t kCoarsePeriodMs = 100;
    static constexpr uint32_t kCoarseSlackMs = 16;

    PollEventLoop();
    ~PollEventLoop() override;
    PollEventLoop(const PollEventLoop&) = delete;
    PollEventLoop& operator=(const PollEventLoop&) = delete;

    void Post(Task task) override;
    void SetTimer(uint32_t id, uint32_t periodMs, Task onTick) override;
    bool KillTimer(uint32_t id) override;
    // Waits as long as it takes: tasks of other threads and timers may still come.
    bool RunUntil(const std::function<bool()>& done) override;
    uint64_t Now() const override;
    bool IsLoopThread() const override;

private:
    using Clock = std::chrono::steady_clock;

    bool RunOnePostedTask();
    // Runs the earliest timer that is due; false when none is.
    bool RunOneDueTimer();
    // Sleeps until the timers' wake-up (WakeAt) or until another thread posts a task.
    void Wait();
    // The latest due time at which no timer runs later than it may: every timer due by then
    // runs in one wake-up.
    uint64_t WakeAt() const;

    const Clock::time_point m_start;
    const std::thread::id m_loopThread;
    int m_wakeFd = -1;  // an eventfd that other threads' posts signal
    TaskQueue m_tasks;  // any thread posts; everything else lives on the loop thread
    LoopTimers m_timers;
    uint64_t m_timerSequence = 0;
};

}  // namespace mirelo

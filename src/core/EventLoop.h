#pragma once

#include <cstdint>
#include <functional>

namespace mirelo {

// The loop that runs everything of the tool on one thread: posted tasks in FIFO order,
// window-style timers by id, and nested loops for modal waits.
class EventLoop {
public:
    using Task = std::function<void()>;

    // Shortest timer period; shorter requests are raised to it, as window timers do.
    static constexpr uint32_t kMinimumTimerPeriodMs = 10;

    virtual ~EventLoop() = default;

    // Queues a task; callable from any thread. Tasks run in posting order.
    virtual void Post(Task task) = 0;

    // Runs the task on the loop thread and returns when it has run. Called on the loop
    // thread itself, it runs the task at once.
    void InvokeAndWait(const Task& task);

    // Starts (or restarts) timer `id`: `onTick` runs every `periodMs` until KillTimer(id).
    // A due timer runs only when no posted task is waiting.
    virtual void SetTimer(uint32_t id, uint32_t periodMs, Task onTick) = 0;

    // Stops timer `id`; false when no such timer runs.
    virtual bool KillTimer(uint32_t id) = 0;

    // Runs tasks and timers until `done` answers true (a nested loop). Answers false when the
    // loop can make no further progress before `done` holds.
    virtual bool RunUntil(const std::function<bool()>& done) = 0;

    // Milliseconds on the loop's clock.
    virtual uint64_t Now() const = 0;

    // Whether the caller runs on the loop's thread.
    virtual bool IsLoopThread() const = 0;
};

}  // namespace mirelo

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "core/EventLoop.h"

namespace mirelo::sim {

// Work of the simulated radio that is due at a point of loop time: reports on their way to
// the tool, device timers, the scan's advertising. Everything runs on one window-style timer
// of the loop (its own id), so that whole sessions run in virtual time. Tasks due at the same
// time run in the order they were scheduled; a task may schedule more, and may run a nested
// loop in which later tasks are run. A task scheduled for a time that has come runs in a later
// pass, after the loop's tasks posted meanwhile.
class DeliveryQueue {
public:
    DeliveryQueue(EventLoop& loop, uint32_t timerId);
    ~DeliveryQueue();
    DeliveryQueue(const DeliveryQueue&) = delete;
    DeliveryQueue& operator=(const DeliveryQueue&) = delete;

    // Runs `task` when the loop's clock reaches `due` (at once when it has passed). The loop's
    // timers may not fire sooner than their shortest period after being armed, so a task due
    // less than that after the previous one can run a little late, never early.
    void At(uint64_t due, EventLoop::Task task);
    void After(uint64_t delayMs, EventLoop::Task task) { At(Now() + delayMs, std::move(task)); }

    uint64_t Now() const { return m_loop.Now(); }
    size_t Pending() const { return m_tasks.size(); }

private:
    // Runs every task that was due when the pass began, in order.
    void Run();
    // Points the timer at the earliest task, or posts a run when one is due already. A run
    // posted earlier is replaced by a new one at the end of the loop's queue with `repost`.
    void Arm(bool repost = false);

    EventLoop& m_loop;
    const uint32_t m_timerId;
    std::map<std::pair<uint64_t, uint64_t>, EventLoop::Task> m_tasks;  // by (due, sequence)
    uint64_t m_sequence = 0;
    bool m_timerSet = false;
    std::optional<uint64_t> m_armedFor;  // the due time the timer is set for, when known
    bool m_runPosted = false;
    uint64_t m_postedRun = 0;  // the number of the latest posted run; earlier ones do nothing
    // Posted runs hold this weakly, so that a run posted before destruction does nothing.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace mirelo::sim

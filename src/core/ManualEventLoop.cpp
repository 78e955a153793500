/*
 * Runs tasks and timers only when a test drives the loop, on a virtual clock moved by AdvanceBy or
 * by RunUntil. Posted tasks always run before due timers; among due timers, the earliest due time
 * runs first and ties go to the lowest sequence number.
 */
#include "core/ManualEventLoop.h"

#include <algorithm>

namespace mirelo {

ManualEventLoop::ManualEventLoop() : m_loopThread(std::this_thread::get_id()) {}

void ManualEventLoop::Post(Task task) { m_tasks.Push(std::move(task)); }

void ManualEventLoop::SetTimer(uint32_t id, uint32_t periodMs, Task onTick) {
    // A request of 3 ms becomes 10 ms.
    periodMs = std::max(periodMs, kMinimumTimerPeriodMs);
    // First tick is one period after now; a fresh sequence orders ties with other timers.
    m_timers[id] = LoopTimer{m_now + periodMs, periodMs, m_timerSequence++, std::move(onTick)};
}

bool ManualEventLoop::KillTimer(uint32_t id) { return m_timers.erase(id) > 0; }

uint64_t ManualEventLoop::Now() const { return m_now; }

bool ManualEventLoop::IsLoopThread() const { return std::this_thread::get_id() == m_loopThread; }

bool ManualEventLoop::HasTimer(uint32_t id) const { return m_timers.count(id) > 0; }

size_t ManualEventLoop::PendingTasks() const { return m_tasks.Size(); }

bool ManualEventLoop::RunOnePostedTask() { return m_tasks.RunOne(); }

bool ManualEventLoop::NextTimerDue(uint64_t& due) const {
    bool found = false;
    for (const auto& [id, timer] : m_timers) {
        // `due` is written on the first timer, so its starting value is not read.
        if (!found || timer.due < due) due = timer.due;
        found = true;
    }
    return found;
}

bool ManualEventLoop::RunOneTimerDueBy(uint64_t limit) {
    LoopTimer* next = EarliestDue(m_timers, limit);
    if (next == nullptr) return false;
    // Re-armed before the tick, so a timer that fell behind catches up one period per call and a
    // SetTimer inside the tick replaces this arming.
    next->due += next->periodMs;
    next->sequence = m_timerSequence++;
    Task onTick = next->onTick;  // the tick may kill or replace its own timer
    onTick();
    return true;
}

void ManualEventLoop::RunUntilIdle() {
    // Posted tasks are drained first; a timer runs only when the queue is empty.
    while (RunOnePostedTask() || RunOneTimerDueBy(m_now)) {
    }
}

void ManualEventLoop::AdvanceBy(uint64_t ms) {
    const uint64_t target = m_now + ms;
    for (;;) {
        RunUntilIdle();
        uint64_t due = 0;
        if (!NextTimerDue(due) || due > target) break;
        // max keeps the clock from moving backwards when a timer is already overdue.
        m_now = std::max(m_now, due);
        RunOneTimerDueBy(m_now);
    }
    // Time ends exactly at the target even when no timer fell due on the way.
    m_now = target;
    RunUntilIdle();
}

bool ManualEventLoop::RunUntil(const std::function<bool()>& done) {
    while (!done()) {
        if (RunOnePostedTask() || RunOneTimerDueBy(m_now)) continue;
        uint64_t due = 0;
        // No task, no due timer and no timer at all: nothing can make `done` true.
        if (!NextTimerDue(due)) return false;
        m_now = std::max(m_now, due);
    }
    return true;
}

}  // namespace mirelo

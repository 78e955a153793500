#include "platform/PollEventLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace mirelo {

PollEventLoop::PollEventLoop()
    : m_start(Clock::now()),
      m_loopThread(std::this_thread::get_id()),
      m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_wakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

PollEventLoop::~PollEventLoop() { ::close(m_wakeFd); }

void PollEventLoop::Post(Task task) {
    m_tasks.Push(std::move(task));
    // The loop thread looks at its queue before it sleeps; only another thread must wake it.
    if (IsLoopThread()) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
}

void PollEventLoop::SetTimer(uint32_t id, uint32_t periodMs, Task onTick) {
    periodMs = std::max(periodMs, kMinimumTimerPeriodMs);
    m_timers[id] = LoopTimer{Now() + periodMs, periodMs, m_timerSequence++, std::move(onTick)};
}

bool PollEventLoop::KillTimer(uint32_t id) { return m_timers.erase(id) > 0; }

uint64_t PollEventLoop::Now() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count());
}

bool PollEventLoop::IsLoopThread() const { return std::this_thread::get_id() == m_loopThread; }

bool PollEventLoop::RunOnePostedTask() { return m_tasks.RunOne(); }

bool PollEventLoop::RunOneDueTimer() {
    const uint64_t now = Now();
    LoopTimer* next = EarliestDue(m_timers, now);
    if (next == nullptr) return false;
    LoopTimer& timer = *next;
    // A timer that fell behind by more than a period skips the ticks it missed.
    timer.due += timer.periodMs;
    if (timer.due < now) timer.due = now + timer.periodMs;
    timer.sequence = m_timerSequence++;
    const Task onTick = timer.onTick;  // the tick may kill or replace its own timer
    onTick();
    return true;
}

uint64_t PollEventLoop::WakeAt() const {
    uint64_t latest = UINT64_MAX;  // the earliest time by which some timer must have run
    for (const auto& [id, timer] : m_timers) {
        const uint64_t slack = timer.periodMs >= kCoarsePeriodMs ? kCoarseSlackMs : 0;
        latest = std::min(latest, timer.due + slack);
    }
    uint64_t wake = 0;
    for (const auto& [id, timer] : m_timers) {
        if (timer.due <= latest) wake = std::max(wake, timer.due);
    }
    return wake;
}

void PollEventLoop::Wait() {
    timespec timeout{};
    const timespec* wait = nullptr;  // no timer: until another thread posts
    if (!m_timers.empty()) {
        // The deadline is the millisecond itself on the loop's clock, so the thread wakes
        // once, when Now() reaches it, and never a little early to sleep again.
        const auto left = m_start + std::chrono::milliseconds(WakeAt()) - Clock::now();
        if (left <= Clock::duration::zero()) return;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        wait = &timeout;
    }
    pollfd wake{m_wakeFd, POLLIN, 0};
    // A signal ends the wait early (EINTR) like any other wake-up; the caller looks again.
    if (::ppoll(&wake, 1, wait, nullptr) > 0 && (wake.revents & POLLIN)) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(m_wakeFd, &count, sizeof count);
    }
}

bool PollEventLoop::RunUntil(const std::function<bool()>& done) {
    while (!done()) {
        if (RunOnePostedTask() || RunOneDueTimer()) continue;
        Wait();
    }
    return true;
}

}  // namespace mirelo

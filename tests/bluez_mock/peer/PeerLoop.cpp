/*
 * Drives the peer's single thread. Due tasks from a time-ordered multimap alternate with the bus's
 * pending requests. Between rounds, poll waits on the bus descriptor until the earliest of the bus
 * deadline, the next task or one second.
 */
#include "PeerLoop.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace mirelo::bluezmock {

uint64_t PeerLoop::Now() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void PeerLoop::RunDueTasks() {
    // A task may schedule more; each pass takes the earliest due one afresh.
    while (!m_tasks.empty() && m_tasks.begin()->first <= Now()) {
        Task task = std::move(m_tasks.begin()->second);
        m_tasks.erase(m_tasks.begin());
        task();
    }
}

bool PeerLoop::Run(const std::atomic<bool>& stop) {
    while (!stop) {
        try {
            // Due tasks run again after every handled request, so a reply a handler schedules for
            // now goes out before the next request is read.
            RunDueTasks();
            while (m_bus.processPendingRequest()) RunDueTasks();
        } catch (const sdbus::Error&) {
            return false;  // the bus closed
        }
        const auto data = m_bus.getEventLoopPollData();
        // The bus's own deadline is absolute, in microseconds of the monotonic clock.
        int64_t waitMs = 1000;
        // The maximum value means the bus has no deadline, so only the one-second cap applies.
        if (data.timeout_usec != std::numeric_limits<uint64_t>::max()) {
            waitMs = std::min<int64_t>(waitMs, static_cast<int64_t>(data.timeout_usec / 1000) -
                                                   static_cast<int64_t>(Now()));
        }
        if (!m_tasks.empty()) {
            waitMs = std::min<int64_t>(
                waitMs, static_cast<int64_t>(m_tasks.begin()->first) - static_cast<int64_t>(Now()));
        }
        pollfd fd{data.fd, data.events, 0};
        ::poll(&fd, 1, static_cast<int>(std::max<int64_t>(waitMs, 0)));
        // A hangup or error on the descriptor means the bus is gone; Run returns false, as it does
        // on a bus error.
        if (fd.revents & (POLLHUP | POLLERR)) return false;
    }
    return true;
}

}  // namespace mirelo::bluezmock

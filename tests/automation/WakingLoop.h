#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "core/ManualEventLoop.h"

namespace mirelo::test {

// A ManualEventLoop whose Post also makes WakeFd readable, so that the test thread, which
// runs the loop, can wait in poll() for either the AT server thread's hand-overs or data on a
// socket instead of sleeping.
class WakingLoop : public ManualEventLoop {
public:
    WakingLoop() : m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~WakingLoop() override { ::close(m_wake); }
    WakingLoop(const WakingLoop&) = delete;
    WakingLoop& operator=(const WakingLoop&) = delete;

    void Post(Task task) override {
        ManualEventLoop::Post(std::move(task));
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    }

    int WakeFd() const { return m_wake; }

    // Clears the wake-up, before the loop runs what was posted.
    void ClearWake() {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(m_wake, &count, sizeof count);
    }

private:
    int m_wake;
};

}  // namespace mirelo::test

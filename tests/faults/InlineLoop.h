#pragma once

#include "core/ManualEventLoop.h"

namespace mirelo::test {

// The loop as the AT command dispatcher sees it when the test drives it from the loop thread:
// a posted task runs at once, so that a hand-over to the loop does not wait for a loop that
// only the waiting thread would run. Everything else is the manual loop's.
class InlineLoop : public EventLoop {
public:
    explicit InlineLoop(ManualEventLoop& loop) : m_loop(loop) {}

    void Post(Task task) override { task(); }
    void SetTimer(uint32_t id, uint32_t periodMs, Task onTick) override {
        m_loop.SetTimer(id, periodMs, std::move(onTick));
    }
    bool KillTimer(uint32_t id) override { return m_loop.KillTimer(id); }
    bool RunUntil(const std::function<bool()>& done) override { return m_loop.RunUntil(done); }
    uint64_t Now() const override { return m_loop.Now(); }
    bool IsLoopThread() const override { return m_loop.IsLoopThread(); }

private:
    ManualEventLoop& m_loop;
};

}  // namespace mirelo::test

#include "automation/LoopHandOver.h"

namespace mirelo {

CLoopHandOver::CLoopHandOver(EventLoop& loop) : m_loop(loop) {}

bool CLoopHandOver::Run(const std::function<void()>& task) {
    // Both live on until the posted task is gone, which may be after this call returned.
    auto state = m_state;
    auto done = std::make_shared<bool>(false);
    m_loop.Post([state, done, &task] {
        std::lock_guard lock(state->mutex);
        if (state->cancelled) return;  // `task` may be gone: the waiter was released
        task();
        *done = true;
        state->ran.notify_all();
    });
    std::unique_lock lock(state->mutex);
    state->ran.wait(lock, [&] { return *done || state->cancelled; });
    return *done;
}

void CLoopHandOver::Cancel() {
    std::lock_guard lock(m_state->mutex);
    m_state->cancelled = true;
    m_state->ran.notify_all();
}

}  // namespace mirelo

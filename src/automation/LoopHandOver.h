#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "core/EventLoop.h"

namespace mirelo {

// Hands work from the AT server thread to the loop thread and waits for it, as
// EventLoop::InvokeAndWait does, with one addition: Cancel releases a waiting server thread
// and keeps every task that has not started from ever running. The server can then be
// stopped while a command is in flight even when the loop will not run again (the controller
// is being destroyed), and a task left in the loop's queue finds nothing to act on.
class CLoopHandOver {
public:
    explicit CLoopHandOver(EventLoop& loop);

    // Runs `task` on the loop thread and returns when it has run: true, or false when the
    // hand-over was cancelled before the task ran. Not for the loop thread itself.
    bool Run(const std::function<void()>& task);

    // From now on Run runs nothing and returns at once. Callable from any thread; on another
    // thread than the loop's it waits for a task that is running.
    void Cancel();

private:
    struct State {
        std::mutex mutex;  // held while a task runs
        std::condition_variable ran;
        bool cancelled = false;
    };

    EventLoop& m_loop;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace mirelo

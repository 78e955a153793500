/*
 * Runs a task on the loop thread and blocks until it finishes.
 */
#include "core/EventLoop.h"

#include <future>

namespace mirelo {

void EventLoop::InvokeAndWait(const Task& task) {
    // Posting and waiting here would deadlock.
    if (IsLoopThread()) {
        task();
        return;
    }
    std::promise<void> done;
    Post([&task, &done] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace mirelo

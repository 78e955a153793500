#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "core/EventLoop.h"

namespace mirelo {

// The posted tasks of a loop, in posting order: any thread adds, the loop thread takes them
// one at a time and runs each outside the lock, so that a task may post again.
class TaskQueue {
public:
    void Push(EventLoop::Task task);
    // Runs the oldest task; false when there is none.
    bool RunOne();
    size_t Size() const;

private:
    mutable std::mutex m_mutex;
    std::deque<EventLoop::Task> m_tasks;
};

}  // namespace mirelo

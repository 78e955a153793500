/*
 * A mutex-guarded FIFO of tasks that any thread may push to and the loop thread drains.
 */
#include "core/TaskQueue.h"

namespace mirelo {

void TaskQueue::Push(EventLoop::Task task) {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
}

bool TaskQueue::RunOne() {
    EventLoop::Task task;
    {
        std::lock_guard lock(m_mutex);
        if (m_tasks.empty()) return false;
        // Taken out under the lock but run after it, so a task that posts does not deadlock on
        // m_mutex.
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
    }
    task();
    return true;
}

size_t TaskQueue::Size() const {
    std::lock_guard lock(m_mutex);
    return m_tasks.size();
}

}  // namespace mirelo

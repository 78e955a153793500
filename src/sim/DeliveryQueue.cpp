#include "sim/DeliveryQueue.h"

namespace mirelo::sim {

DeliveryQueue::DeliveryQueue(EventLoop& loop, uint32_t timerId)
    : m_loop(loop), m_timerId(timerId) {}

DeliveryQueue::~DeliveryQueue() {
    if (m_timerSet) m_loop.KillTimer(m_timerId);
}

void DeliveryQueue::At(uint64_t due, EventLoop::Task task) {
    m_tasks.emplace(std::make_pair(due, m_sequence++), std::move(task));
    Arm();
}

void DeliveryQueue::Run() {
    for (;;) {
        const auto first = m_tasks.begin();
        if (first == m_tasks.end() || first->first.first > Now()) break;
        EventLoop::Task task = std::move(first->second);
        m_tasks.erase(first);
        // Armed before the task runs: the task may run a nested loop that needs the rest.
        Arm();
        task();
    }
    Arm();
}

void DeliveryQueue::Arm() {
    if (m_tasks.empty()) {
        if (m_timerSet) m_loop.KillTimer(m_timerId);
        m_timerSet = false;
        m_armedFor.reset();
        return;
    }
    const uint64_t due = m_tasks.begin()->first.first;
    const uint64_t now = Now();
    if (due <= now) {
        if (m_runPosted) return;
        m_runPosted = true;
        m_loop.Post([this, alive = std::weak_ptr<bool>(m_alive)] {
            if (alive.expired()) return;
            m_runPosted = false;
            Run();
        });
        return;
    }
    if (m_armedFor == due) return;
    m_timerSet = true;
    m_armedFor = due;
    m_loop.SetTimer(m_timerId, static_cast<uint32_t>(due - now), [this] {
        // A window-style timer repeats: Run points it at the next task or kills it.
        m_armedFor.reset();
        Run();
    });
}

}  // namespace mirelo::sim

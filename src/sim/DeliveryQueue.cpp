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
    // One pass runs what was due when it began. A task scheduled during the pass waits for
    // the next one, which is posted behind whatever the pass's tasks posted to the loop: at
    // speed 0 an answer can then never overtake a record posted before it was sent.
    const uint64_t now = Now();
    const uint64_t passEnd = m_sequence;
    for (;;) {
        auto next = m_tasks.begin();
        while (next != m_tasks.end() && next->first.first <= now && next->first.second >= passEnd) {
            ++next;
        }
        if (next == m_tasks.end() || next->first.first > now) break;
        EventLoop::Task task = std::move(next->second);
        m_tasks.erase(next);
        // Armed before the task runs: the task may run a nested loop that needs the rest.
        Arm();
        task();
    }
    // Posted anew, so that the next pass comes after every record the pass posted.
    Arm(/*repost=*/true);
}

void DeliveryQueue::Arm(bool repost) {
    if (m_tasks.empty()) {
        if (m_timerSet) m_loop.KillTimer(m_timerId);
        m_timerSet = false;
        m_armedFor.reset();
        return;
    }
    const uint64_t due = m_tasks.begin()->first.first;
    const uint64_t now = Now();
    if (due <= now) {
        if (m_runPosted && !repost) return;
        m_runPosted = true;
        const uint64_t run = ++m_postedRun;
        m_loop.Post([this, alive = std::weak_ptr<bool>(m_alive), run] {
            if (alive.expired() || run != m_postedRun) return;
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

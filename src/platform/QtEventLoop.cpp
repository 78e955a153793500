#include "platform/QtEventLoop.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>

namespace mirelo {

QtEventLoop::QtEventLoop() { m_clock.start(); }

QtEventLoop::~QtEventLoop() {
    for (auto& [id, timer] : m_timers) delete timer.timer;
}

void QtEventLoop::Post(Task task) {
    QMetaObject::invokeMethod(&m_context, std::move(task), Qt::QueuedConnection);
}

void QtEventLoop::SetTimer(uint32_t id, uint32_t periodMs, Task onTick) {
    // A timer is made once per id and re-armed after that: the simulated radio and the
    // engines set one for nearly every exchange.
    Timer& entry = m_timers[id];
    if (!entry.timer) {
        entry.timer = new QTimer();
        // Coarse timers may fire up to 5% late; the simulated link's events need the
        // millisecond.
        entry.timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(entry.timer, &QTimer::timeout, &m_context, [this, id] {
            const auto found = m_timers.find(id);
            if (found == m_timers.end() || !found->second.tick) return;
            const Task tick = found->second.tick;  // the tick may kill or replace its own timer
            tick();
        });
    }
    entry.tick = std::move(onTick);
    entry.timer->start(static_cast<int>(std::max(periodMs, kMinimumTimerPeriodMs)));
}

bool QtEventLoop::KillTimer(uint32_t id) {
    const auto it = m_timers.find(id);
    if (it == m_timers.end() || !it->second.tick) return false;
    it->second.timer->stop();
    it->second.tick = nullptr;  // kept, stopped, for the next SetTimer of this id
    return true;
}

bool QtEventLoop::RunUntil(const std::function<bool()>& done) {
    while (!done()) {
        if (QCoreApplication::closingDown()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

uint64_t QtEventLoop::Now() const { return static_cast<uint64_t>(m_clock.elapsed()); }

bool QtEventLoop::IsLoopThread() const { return QThread::currentThread() == m_context.thread(); }

}  // namespace mirelo

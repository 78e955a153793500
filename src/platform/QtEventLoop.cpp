#include "platform/QtEventLoop.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>

namespace mirelo {

namespace {
// Shortest timer period; shorter requests are raised to it, as window timers do.
constexpr uint32_t kMinimumTimerPeriodMs = 10;
}  // namespace

QtEventLoop::QtEventLoop() { m_clock.start(); }

QtEventLoop::~QtEventLoop() {
    for (auto& [id, timer] : m_timers) delete timer;
}

void QtEventLoop::Post(Task task) {
    QMetaObject::invokeMethod(&m_context, std::move(task), Qt::QueuedConnection);
}

void QtEventLoop::SetTimer(uint32_t id, uint32_t periodMs, Task onTick) {
    KillTimer(id);
    auto* timer = new QTimer();
    timer->setInterval(static_cast<int>(std::max(periodMs, kMinimumTimerPeriodMs)));
    QObject::connect(timer, &QTimer::timeout, &m_context, [onTick = std::move(onTick)] {
        const Task tick = onTick;  // the tick may kill or replace its own timer
        tick();
    });
    m_timers[id] = timer;
    timer->start();
}

bool QtEventLoop::KillTimer(uint32_t id) {
    const auto it = m_timers.find(id);
    if (it == m_timers.end()) return false;
    it->second->stop();
    it->second->deleteLater();  // it may be the timer whose tick is running now
    m_timers.erase(it);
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

#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <map>

#include "core/EventLoop.h"

namespace mirelo {

// The EventLoop on Qt's event loop, for the window and for headless runs. Construct it on the
// thread that runs the QCoreApplication (or QApplication). Qt handles posted events before
// timers, so a due timer runs only when no posted task is waiting.
class QtEventLoop : public EventLoop {
public:
    QtEventLoop();
    ~QtEventLoop() override;

    void Post(Task task) override;
    void SetTimer(uint32_t id, uint32_t periodMs, Task onTick) override;
    bool KillTimer(uint32_t id) override;
    bool RunUntil(const std::function<bool()>& done) override;
    uint64_t Now() const override;
    bool IsLoopThread() const override;

private:
    QObject m_context;  // lives on the loop thread; posted tasks run in its thread
    QElapsedTimer m_clock;
    struct Timer {
        QTimer* timer = nullptr;
        Task tick;  // empty while the timer is stopped
    };
    std::map<uint32_t, Timer> m_timers;
};

}  // namespace mirelo

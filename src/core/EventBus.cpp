/*
 * Holds one process-wide target, a loop and a shared handler, behind a mutex; posting copies the
 * target and queues the record as a task on that loop.
 */
#include "core/EventBus.h"

#include <memory>
#include <mutex>

namespace mirelo {

namespace {

struct Target {
    EventLoop* loop = nullptr;
    std::shared_ptr<NotifyHandler> handler;
};

std::mutex g_targetMutex;
Target g_target;

void Post(NotifyRecord record) {
    Target target;
    {
        std::lock_guard lock(g_targetMutex);
        // Copied under the lock and posted outside it; the shared_ptr copy keeps the handler alive
        // for queued tasks even after ClearNotifyTarget.
        target = g_target;
    }
    // With no target set, the record is dropped.
    if (!target.loop) return;
    target.loop->Post(
        [handler = target.handler, record = std::move(record)]() mutable { (*handler)(record); });
}

}  // namespace

void SetNotifyTarget(EventLoop& loop, NotifyHandler handler) {
    std::lock_guard lock(g_targetMutex);
    g_target = Target{&loop, std::make_shared<NotifyHandler>(std::move(handler))};
}

void ClearNotifyTarget() {
    std::lock_guard lock(g_targetMutex);
    g_target = Target{};
}

void PostEvent(uint16_t code, EventData data) { Post(EventRecord{code, std::move(data)}); }

void PostLog(std::string text, int32_t level) { Post(LogRecord{level, std::move(text)}); }

}  // namespace mirelo

#pragma once

#include <functional>
#include <string>

#include "core/EventLoop.h"
#include "core/OtaNotify.h"

namespace mirelo {

using NotifyHandler = std::function<void(NotifyRecord&)>;

// Sets the one process-wide target of the bus: records posted from now on are handed to
// `handler` as tasks on `loop`, one at a time in posting order.
void SetNotifyTarget(EventLoop& loop, NotifyHandler handler);

// Removes the target; records posted afterwards are lost, as after the window is gone.
void ClearNotifyTarget();

// Posts an event record; returns at once; callable from any thread.
void PostEvent(uint16_t code, EventData data = {});

// Posts a log record holding `text`; returns at once; callable from any thread.
void PostLog(std::string text, int32_t level);

}  // namespace mirelo

#pragma once

#include <cstdint>
#include <map>

#include "core/EventLoop.h"

namespace mirelo {

// A repeating timer of a loop, by id.
struct LoopTimer {
    uint64_t due;  // on the loop's clock
    uint32_t periodMs;
    uint64_t sequence;  // at equal due times, the timer armed (or re-armed) first runs first
    EventLoop::Task onTick;
};
using LoopTimers = std::map<uint32_t, LoopTimer>;

// The timer that runs next among those due at or before `limit`; nullptr when none is.
inline LoopTimer* EarliestDue(LoopTimers& timers, uint64_t limit) {
    LoopTimer* next = nullptr;
    for (auto& [id, timer] : timers) {
        if (timer.due > limit) continue;
        if (next == nullptr || timer.due < next->due ||
            (timer.due == next->due && timer.sequence < next->sequence)) {
            next = &timer;
        }
    }
    return next;
}

}  // namespace mirelo

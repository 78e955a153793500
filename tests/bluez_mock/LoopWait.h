#pragma once

#include <cstdint>
#include <functional>

#include "core/EventLoop.h"

namespace mirelo::test {

// Runs `loop` until `done`, at most `timeoutMs` of real time, with a timer of id `timerId`;
// answers `done()`.
inline bool RunLoopUntil(EventLoop& loop, uint32_t timerId, uint32_t timeoutMs,
                         const std::function<bool()>& done) {
    bool expired = false;
    loop.SetTimer(timerId, timeoutMs, [&expired] { expired = true; });
    loop.RunUntil([&] { return done() || expired; });
    loop.KillTimer(timerId);
    return done();
}

}  // namespace mirelo::test

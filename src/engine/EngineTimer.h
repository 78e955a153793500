#pragma once

#include <cstdint>

namespace mirelo {

// The id of the controller's one-shot engine timer.
constexpr uint32_t ENGINE_TIMER_ID = 10212;

// What an engine needs of the controller to time its protocol steps. The controller starts
// timer ENGINE_TIMER_ID on its loop with the period, but only while it has an active engine;
// when the timer fires it stops it and calls the active engine's OnTimer, so each arming gives
// at most one expiry. Arming again before the expiry restarts the timer with the new period.
class IEngineTimer {
public:
    virtual ~IEngineTimer() = default;

    virtual void ArmEngineTimer(uint32_t periodMs) = 0;
};

}  // namespace mirelo

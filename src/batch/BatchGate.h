#pragma once

#include <string>

namespace mirelo {

// Shares a batch's units out among several processes: each asks before it claims a unit, so
// that a unit runs in one process at a time and its attempts are counted for the whole batch,
// and tells where the unit stands after it.
class BatchGate {
public:
    struct Answer {
        enum class Kind {
            Take,     // claim the unit now, as attempt `attempt` of the batch
            Later,    // another process has it in progress: look at it again later
            Settled,  // another process settled it: leave it
            Stop,     // take no more units
        };
        Kind kind = Kind::Stop;
        int attempt = 0;
    };

    virtual ~BatchGate() = default;
    virtual Answer Ask(const std::string& address, const std::string& name) = 0;
    // The unit's state (UnitStateName) after a unit was taken; `held`: another batch or
    // station holds it open.
    virtual void Ended(const std::string& address, const std::string& state, bool held) = 0;
};

}  // namespace mirelo

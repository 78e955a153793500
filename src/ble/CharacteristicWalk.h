#pragma once

#include <cstddef>

#include "ble/GattService.h"

namespace mirelo {

class CBLEInterface;

// Switches on the notifications of a service's characteristics one write at a time: each step
// queues the configuration write of the next characteristic that has a CCCD, in the map's
// order, and the engine takes the next step once that write is confirmed. The position is an
// index, so that a new copy of the service cannot leave it dangling.
class CharacteristicWalk {
public:
    enum class Step {
        Started,  // a configuration write was queued
        Done,     // no characteristic with a CCCD is left
    };

    void Restart() { m_position = 0; }
    Step Next(CBLEInterface& ble, const GattService& service);

private:
    size_t m_position = 0;
};

}  // namespace mirelo

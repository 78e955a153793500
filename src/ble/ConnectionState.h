#pragma once

#include <cstdint>

namespace mirelo {

// The connection state of the one device being worked on.
enum class ConnectionState : uint32_t {
    NotReady = 0,  // after Init, until the host reports ready
    Idle = 1,      // no selected device; scanning allowed
    Connecting = 2,
    Connected = 3,         // database discovered; engines work only here
    ConnectCancelled = 4,  // left only through a later host report
    Discovering = 5,       // link up, database being read
    Disconnecting = 6,
};

}  // namespace mirelo

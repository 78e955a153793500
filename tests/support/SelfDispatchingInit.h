#pragma once

#include "ble/BLEInterface.h"

namespace mirelo::test {

// Starts `ble` with a report sink that hands every report straight back to it, as the
// controller's window does; answers Init's result.
inline int InitSelfDispatching(CBLEInterface& ble, int logFlag = 0) {
    uint32_t messageId = 0;
    return ble.Init([&ble](uint32_t type,
                           HostMessageContents contents) { ble.HandleHostMessage(type, contents); },
                    messageId, logFlag);
}

}  // namespace mirelo::test

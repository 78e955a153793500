#pragma once

#include <functional>

namespace mirelo {

// What the connection manager needs from the application around it.
struct BleInterfaceHooks {
    // The dongle check, with or without the busy test; answers true when the dongle can be
    // used, and has shown its own message otherwise.
    std::function<bool(bool checkBusy)> dongleCheck;
    // Asks the main window to close; the application then shuts down.
    std::function<void()> requestClose;
};

}  // namespace mirelo

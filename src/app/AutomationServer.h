#pragma once

#include <string>

namespace mirelo {

class COTAUpdateToolDlg;

// The automation command server as the controller sees it: started once during the window's
// initialisation with the controller as the target of its commands, and the way the
// controller's progress and outcome lines reach the automation client.
class IAutomationServer {
public:
    virtual ~IAutomationServer() = default;

    // Starts serving clients whose commands drive `target`. Called once, on the loop thread.
    virtual void StartAtServer(COTAUpdateToolDlg& target) = 0;

    // Stops serving and lets go of the target: no command touches it after this returns.
    // Called on the loop thread when the controller goes away.
    virtual void StopAtServer() = 0;

    // Sends `line` (without line end) to the connected client; nothing when there is none.
    // Callable from any thread; lines never interleave.
    virtual void SendAtReply(const std::string& line) = 0;
};

}  // namespace mirelo

#pragma once

namespace mirelo {

// Checks that the radio's hardware can be used before the host starts and when the platform
// says a device went away. A failed check has already told the operator why.
class HardwareCheck {
public:
    virtual ~HardwareCheck() = default;

    // True when the hardware can be used. `checkBusy` adds the test whether another process
    // holds it, which only makes sense while the tool itself does not.
    virtual bool Check(bool checkBusy) = 0;
};

}  // namespace mirelo

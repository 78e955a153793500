#pragma once

#include <string>

namespace mirelo {

// Keeps a second copy of the tool from running: the first copy holds the lock by name until
// the process ends.
class InstanceLock {
public:
    virtual ~InstanceLock() = default;

    // Takes the lock named `name`; false when another running copy holds it or it cannot be
    // made.
    virtual bool Acquire(const std::string& name) = 0;
};

}  // namespace mirelo

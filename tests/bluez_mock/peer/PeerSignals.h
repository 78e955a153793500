#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirelo::bluezmock {

// What a device of the peer tells the mock without being asked.
class PeerSignals {
public:
    virtual ~PeerSignals() = default;
    // A notification or indication of the characteristic with `valueHandle`.
    virtual void Notified(const std::string& address, uint16_t valueHandle,
                          const std::vector<uint8_t>& value) = 0;
    // The device ended the link.
    virtual void Dropped(const std::string& address) = 0;
    // The device started or stopped advertising (a restart).
    virtual void Advertising(const std::string& address, bool on) = 0;
};

}  // namespace mirelo::bluezmock

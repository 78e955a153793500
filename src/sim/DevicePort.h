#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/GattLayout.h"

namespace mirelo::sim {

// What a device model may ask of the simulated radio it lives in. The host implements it, one
// port per device.
class DevicePort {
public:
    virtual ~DevicePort() = default;

    // Sends a notification or indication of `ch` over the current link. It goes out only when
    // the peer wrote the characteristic's CCCD with 1 or 2 (false otherwise, or without a link).
    // Whatever a device sends while it answers a request arrives after that answer; everything
    // it sends arrives in the order sent.
    virtual bool Notify(const CharRef& ch, std::vector<uint8_t> value) = 0;

    // Ends the link from the device's side with an HCI reason (0x13: remote user terminated,
    // 0x08: supervision timeout for a lost link).
    virtual void Disconnect(uint8_t reason) = 0;

    // Restarts the device: the link drops (reason 0x13), the device is silent for `downtimeMs`,
    // then the host reads its database from Services() again and it advertises again at the
    // same address. `advertiseAgain` false: it stays silent (a device that never comes back).
    virtual void Restart(uint32_t downtimeMs, bool advertiseAgain = true) = 0;

    // Runs `task` after `delayMs` of simulated time; dropped when the device is removed.
    virtual void After(uint32_t delayMs, std::function<void()> task) = 0;

    // Asks the central for new connection parameters (intervals in 1.25 ms units).
    virtual void RequestConnParamUpdate(uint16_t minInterval, uint16_t maxInterval,
                                        uint16_t latency, uint16_t timeout) = 0;

    // Whether a link is up and encrypted.
    virtual bool Connected() const = 0;
    virtual bool Encrypted() const = 0;

    // Hands over what the device received in a transfer (successful or not) for --sim-dump:
    // the bytes in the order received and a JSON report text.
    virtual void DumpTransfer(const std::vector<uint8_t>& bytes, const std::string& reportJson) = 0;
};

}  // namespace mirelo::sim

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/BleAddress.h"

namespace mirelo::sim {

// What a device demands before it lets the peer at any of its characteristics. With anything
// but None every read and write is refused until the link is encrypted, and encryption bonds
// first (unless the pairing is stored) with the given method.
enum class Security { None, JustWorks, Passkey };

// The radio side of one simulated device: what the fleet file says about it besides the
// settings of its model.
struct PeripheralConfig {
    std::optional<std::string> name;  // UTF-8; advertised without a name when absent
    BleAddress address;
    uint16_t appearance = 0;  // advertised when non-zero
    uint32_t advertisingIntervalMs = 100;
    Security security = Security::None;
    uint8_t connectStatus = 0;   // non-zero: every connection attempt fails with this status
    bool connectSilent = false;  // connection attempts are never answered
    // When the device is brought into range and when it is carried away (its link then lost),
    // counted from the radio's start; none: from the start, and never.
    std::optional<uint32_t> appearAfterMs;
    std::optional<uint32_t> leaveAfterMs;
};

}  // namespace mirelo::sim

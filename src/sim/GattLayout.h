#pragma once

#include <cstdint>
#include <vector>

#include "ble/BleUuid.h"

namespace mirelo::sim {

// GATT characteristic property bits.
enum : uint8_t {
    PROP_READ = 0x02,
    PROP_WRITE_NO_RESPONSE = 0x04,
    PROP_WRITE = 0x08,
    PROP_NOTIFY = 0x10,
    PROP_INDICATE = 0x20,
};

// ATT statuses a device answers with.
enum : uint16_t {
    ATT_SUCCESS = 0,
    ATT_INSUFFICIENT_AUTHENTICATION = 5,
    ATT_INSUFFICIENT_ENCRYPTION = 15,
};

// One characteristic of a simulated device's database. The host gives it real handles: a
// declaration, the value, then a CCCD (0x2902) when it has one, then the other descriptors.
struct CharacteristicLayout {
    BleUuid uuid;
    uint8_t properties = PROP_READ;
    bool hasCccd = false;
    // Reads and writes are answered with `encryptionStatus` until the link is encrypted.
    bool needsEncryption = false;
    uint16_t encryptionStatus = ATT_INSUFFICIENT_ENCRYPTION;
    std::vector<BleUuid> otherDescriptors;
};

struct ServiceLayout {
    BleUuid uuid;
    std::vector<CharacteristicLayout> characteristics;
};

// A characteristic named by its service and its own UUID, as device models see it.
struct CharRef {
    BleUuid service;
    BleUuid characteristic;
};

bool operator==(const CharRef& a, const CharRef& b);

// The answer to a read or a write with response.
struct AttResult {
    uint16_t status = ATT_SUCCESS;
    std::vector<uint8_t> value;  // reads only
    uint32_t extraDelayMs = 0;   // answered this much later than the link latency
    bool noResponse = false;     // never answered
};

}  // namespace mirelo::sim

#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ble/BleUuid.h"

namespace mirelo {

// The discovered GATT database of one device, as the engines see it.

struct GattDescriptor {
    BleUuid uuid;
    uint16_t handle = 0;
};

struct GattCharacteristic {
    BleUuid uuid;
    uint16_t valueHandle = 0;
    uint16_t cccdHandle = 0;  // its 0x2902 descriptor; 0 when it has none
    uint16_t declarationHandle = 0;
    uint8_t properties = 0;
    std::vector<GattDescriptor> descriptors;  // all but the CCCD, in discovery order
};

using GattCharacteristicMap = std::map<BleUuid, GattCharacteristic, BleUuidOrder>;

struct GattService {
    uint16_t startHandle = 0;
    uint16_t endHandle = 0;
    BleUuid uuid;
    GattCharacteristicMap characteristics;
};

using GattDatabase = std::map<BleUuid, GattService, BleUuidOrder>;

}  // namespace mirelo

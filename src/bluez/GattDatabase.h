#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ble/HostReports.h"
#include "bluez/ObjectTree.h"

namespace mirelo::bluez {

// A device's GATT database as the host reports it, built from bluetoothd's objects, with the
// objects behind each handle.
struct GattDatabase {
    std::vector<ServiceRecord> services;                  // by start handle
    std::map<uint16_t, std::string> characteristicPaths;  // value handle -> object path
    std::map<uint16_t, std::string> descriptorPaths;      // descriptor handle -> object path
    // False while the objects do not yet form a whole database: none at all, a characteristic
    // or descriptor without its parent, an object without a readable UUID or with a malformed
    // name, or handles out of order.
    bool complete = false;
};

// The database of the device at `devicePath` from the GattService1, GattCharacteristic1 and
// GattDescriptor1 objects below it; objects of other devices are ignored. Handles come from the
// object names; a characteristic's value handle is its declaration handle + 1, and a service
// ends where the next one starts (the last one at 0xFFFF).
GattDatabase BuildGattDatabase(const ObjectTree& tree, const std::string& devicePath);

// The characteristic property bits of bluetoothd's Flags texts ("read", "notify", ...).
uint8_t PropertyBits(const std::vector<std::string>& flags);

}  // namespace mirelo::bluez

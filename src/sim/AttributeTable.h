#pragma once

#include <cstdint>
#include <vector>

#include "ble/HostReports.h"
#include "sim/GattLayout.h"

namespace mirelo::sim {

// A device's database with real handles, as a GATT server lays it out: each service takes
// its declaration handle, then each characteristic its declaration, its value, its CCCD
// (0x2902) when it has one, and its other descriptors, in the order of the services given.
// Handles start at 1.
class AttributeTable {
public:
    struct Characteristic {
        CharRef ref;
        CharacteristicLayout characteristic;
        uint16_t declarationHandle = 0;
        uint16_t valueHandle = 0;
        uint16_t cccdHandle = 0;  // 0 without a CCCD
    };

    AttributeTable() = default;
    explicit AttributeTable(const std::vector<ServiceLayout>& services);

    // The characteristic whose value handle (or CCCD handle) is `handle`; nullptr when none.
    const Characteristic* ByValueHandle(uint16_t handle) const;
    const Characteristic* ByCccdHandle(uint16_t handle) const;
    // The first characteristic named by `ref`; nullptr when none.
    const Characteristic* Find(const CharRef& ref) const;

    // The database as the host reports it on discovery.
    const std::vector<ServiceRecord>& Records() const { return m_records; }
    size_t CharacteristicCount() const { return m_characteristics.size(); }

private:
    std::vector<Characteristic> m_characteristics;
    std::vector<ServiceRecord> m_records;
};

}  // namespace mirelo::sim

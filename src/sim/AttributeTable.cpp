/*
 * The constructor assigns handles to a list of service layouts once and keeps two views of the
 * result: the ServiceRecords reported on discovery, and a flat list of characteristics with their
 * handles that the lookups scan.
 */
#include "sim/AttributeTable.h"

#include <algorithm>

namespace mirelo::sim {

namespace {
constexpr uint16_t kCccdUuid = 0x2902;
}  // namespace

AttributeTable::AttributeTable(const std::vector<ServiceLayout>& services) {
    // One counter hands out handles in order. A service with one characteristic that has a CCCD
    // takes 1 for the service, 2 for the declaration, 3 for the value and 4 for the CCCD, so it
    // ends at 4 and the next service starts at 5.
    uint16_t next = 1;
    for (const ServiceLayout& service : services) {
        ServiceRecord record;
        record.uuid = service.uuid;
        record.startHandle = next++;
        for (const CharacteristicLayout& characteristic : service.characteristics) {
            Characteristic ch{CharRef{service.uuid, characteristic.uuid}, characteristic, 0, 0, 0};
            CharacteristicRecord charRecord;
            charRecord.uuid = characteristic.uuid;
            charRecord.properties = characteristic.properties;
            // Both views get the same handle from a single increment.
            ch.declarationHandle = charRecord.declarationHandle = next++;
            ch.valueHandle = charRecord.valueHandle = next++;
            if (characteristic.hasCccd) {
                ch.cccdHandle = next;
                charRecord.descriptors.push_back({BleUuid::From16(kCccdUuid), next++});
            }
            for (const BleUuid& other : characteristic.otherDescriptors) {
                charRecord.descriptors.push_back({other, next++});
            }
            record.characteristics.push_back(std::move(charRecord));
            m_characteristics.push_back(std::move(ch));
        }
        // A service without characteristics ends at its own declaration handle.
        record.endHandle = static_cast<uint16_t>(next - 1);
        m_records.push_back(std::move(record));
    }
}

// The lookups scan the characteristics linearly and return the first match.
const AttributeTable::Characteristic* AttributeTable::ByValueHandle(uint16_t handle) const {
    const auto found =
        std::find_if(m_characteristics.begin(), m_characteristics.end(),
                     [&](const Characteristic& c) { return c.valueHandle == handle; });
    return found == m_characteristics.end() ? nullptr : &*found;
}

const AttributeTable::Characteristic* AttributeTable::ByCccdHandle(uint16_t handle) const {
    // Characteristics without a CCCD hold 0, so 0 must not match them.
    if (handle == 0) return nullptr;
    const auto found =
        std::find_if(m_characteristics.begin(), m_characteristics.end(),
                     [&](const Characteristic& c) { return c.cccdHandle == handle; });
    return found == m_characteristics.end() ? nullptr : &*found;
}

const AttributeTable::Characteristic* AttributeTable::Find(const CharRef& ref) const {
    const auto found = std::find_if(m_characteristics.begin(), m_characteristics.end(),
                                    [&](const Characteristic& c) { return c.ref == ref; });
    return found == m_characteristics.end() ? nullptr : &*found;
}

}  // namespace mirelo::sim

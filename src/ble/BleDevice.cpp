/*
 * Turns the host's discovery records into the device's GATT database, a map of services keyed by
 * UUID, and answers lookups on it. StoreDatabase empties the map first, then builds each service's
 * own map of characteristics, moving a 16-bit CCCD descriptor out of the descriptor list into its
 * own handle field. FindCharacteristicHandle answers 0 both for a missing service or
 * characteristic and for a characteristic with no CCCD, so callers cannot tell these cases apart.
 */
#include "ble/BleDevice.h"

namespace mirelo {

namespace {

constexpr uint16_t kCccdUuid = 0x2902;

GattCharacteristic MakeCharacteristic(const CharacteristicRecord& record) {
    GattCharacteristic characteristic;
    characteristic.uuid = record.uuid;
    characteristic.valueHandle = record.valueHandle;
    characteristic.declarationHandle = record.declarationHandle;
    characteristic.properties = record.properties;
    for (const auto& descriptor : record.descriptors) {
        // Only the 16-bit form is matched, so a CCCD reported as a 128-bit UUID stays in the
        // ordinary descriptor list and cccdHandle stays 0.
        if (descriptor.uuid.kind == BleUuid::KIND_16 && descriptor.uuid.value16 == kCccdUuid) {
            characteristic.cccdHandle = descriptor.handle;  // a later one replaces an earlier one
        } else {
            characteristic.descriptors.push_back({descriptor.uuid, descriptor.handle});
        }
    }
    return characteristic;
}

}  // namespace

void BleDevice::StoreDatabase(const std::vector<ServiceRecord>& services) {
    // Because the map is emptied first, an empty service list leaves an empty database rather than
    // the old one.
    m_database.clear();
    for (const auto& record : services) {
        GattService service{record.startHandle, record.endHandle, record.uuid, {}};
        for (const auto& characteristic : record.characteristics) {
            // try_emplace ignores a later characteristic whose UUID compares equal under
            // BleUuidOrder, so its handles are dropped.
            service.characteristics.try_emplace(characteristic.uuid,
                                                MakeCharacteristic(characteristic));
        }
        m_database.try_emplace(record.uuid, std::move(service));
    }
}

void BleDevice::ClearDatabase() { m_database.clear(); }

bool BleDevice::FindService(const BleUuid& uuid, GattService& service) const {
    const auto found = m_database.find(uuid);
    if (found == m_database.end()) return false;
    service = found->second;
    return true;
}

uint16_t BleDevice::FindCharacteristicHandle(const BleUuid& service, const BleUuid& characteristic,
                                             bool wantCccd) const {
    const auto foundService = m_database.find(service);
    if (foundService == m_database.end()) return 0;
    const auto& characteristics = foundService->second.characteristics;
    const auto found = characteristics.find(characteristic);
    if (found == characteristics.end()) return 0;
    // A characteristic found without a CCCD still answers 0 here when wantCccd is set.
    return wantCccd ? found->second.cccdHandle : found->second.valueHandle;
}

}  // namespace mirelo

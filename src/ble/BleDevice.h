#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ble/GattService.h"
#include "ble/HostReports.h"
#include "core/BleAddress.h"

namespace mirelo {

// One device seen while scanning or known from a pairing, with its discovered GATT database.
class BleDevice {
public:
    static constexpr uint16_t kAppearanceKeyboard = 961;  // switches on the keyboard rules

    BleAddress address;
    std::string name;  // UTF-8; empty when the device has sent none
    uint16_t appearance = 0;
    bool paired = false;
    uint32_t connectionId = 0;  // given by the host when the link is up

    // Replaces the database with the discovered services; the first of equal UUIDs wins.
    void StoreDatabase(const std::vector<ServiceRecord>& services);
    void ClearDatabase();
    const GattDatabase& Database() const { return m_database; }

    // Copies the whole service into `service` and answers true when it exists; otherwise
    // leaves `service` alone.
    bool FindService(const BleUuid& uuid, GattService& service) const;
    // The value handle (or the CCCD handle when `wantCccd`) of the characteristic in the
    // service; 0 when either is missing.
    uint16_t FindCharacteristicHandle(const BleUuid& service, const BleUuid& characteristic,
                                      bool wantCccd) const;

private:
    GattDatabase m_database;
};

}  // namespace mirelo

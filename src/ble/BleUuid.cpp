/*
 * Builds UUIDs of either kind and orders them greatest first for every GATT map.
 */
#include "ble/BleUuid.h"

namespace mirelo {

BleUuid BleUuid::From16(uint16_t value) {
    BleUuid uuid;
    uuid.kind = KIND_16;
    uuid.value16 = value;
    return uuid;
}

BleUuid BleUuid::From128(const std::array<uint8_t, 16>& bytes) {
    BleUuid uuid;
    uuid.kind = KIND_128;
    uuid.value128 = bytes;
    return uuid;
}

bool BleUuidOrder::operator()(const BleUuid& a, const BleUuid& b) const {
    // KIND_128 is 16 and KIND_16 is 2, so all 128-bit keys sort before 16-bit ones.
    if (a.kind != b.kind) return a.kind > b.kind;
    if (a.kind == BleUuid::KIND_16) return a.value16 > b.value16;
    if (a.kind == BleUuid::KIND_128) {
        // Byte 15 is compared first, which makes it the most significant byte.
        for (int i = 15; i >= 0; --i) {
            if (a.value128[i] != b.value128[i]) return a.value128[i] > b.value128[i];
        }
    }
    return false;
}

}  // namespace mirelo

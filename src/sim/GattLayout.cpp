/*
 * Compares characteristic references by value: both the service UUIDs and the characteristic UUIDs
 * must match.
 */
#include "sim/GattLayout.h"

namespace mirelo::sim {

namespace {
bool SameUuid(const BleUuid& a, const BleUuid& b) {
    if (a.kind != b.kind) return false;
    // Only the field of the shared kind is compared, so the unused one never affects equality.
    return a.kind == BleUuid::KIND_16 ? a.value16 == b.value16 : a.value128 == b.value128;
}
}  // namespace

bool operator==(const CharRef& a, const CharRef& b) {
    return SameUuid(a.service, b.service) && SameUuid(a.characteristic, b.characteristic);
}

}  // namespace mirelo::sim

/*
 * Each call moves forward through the service's characteristics in map order and queues at most
 * one notification configuration write.
 */
#include "ble/CharacteristicWalk.h"

#include <iterator>

#include "ble/BLEInterface.h"
#include "core/EventBus.h"

namespace mirelo {

CharacteristicWalk::Step CharacteristicWalk::Next(CBLEInterface& ble, const GattService& service) {
    const auto& characteristics = service.characteristics;
    // m_position is advanced before the write is queued, so the next call resumes after this
    // characteristic; std::next walks the map from the start on every call.
    while (m_position < characteristics.size()) {
        const GattCharacteristic& characteristic =
            std::next(characteristics.begin(), static_cast<ptrdiff_t>(m_position++))->second;
        if (characteristic.cccdHandle == 0) continue;
        // The value 1 written to a CCCD turns on notifications.
        ble.QueueConfigWrite(characteristic.valueHandle, characteristic.cccdHandle, 1);
        PostLog("Configuring device notifications...", LOG_STATUS);
        return Step::Started;
    }
    return Step::Done;
}

}  // namespace mirelo

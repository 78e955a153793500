#pragma once

#include <cstdint>

#include "ble/HostReports.h"
#include "engine/vmupgrade/TaluProtocol.h"

namespace mirelo::test {

// The VM upgrade service as the engine tests, the fuzz target and the benchmark lay it out:
// the command characteristic, the response characteristic with its configuration descriptor
// and, when `status`, a third characteristic with its own, as some devices add.
struct TaluHandles {
    static constexpr uint16_t kCommand = 0x12;
    static constexpr uint16_t kResponse = 0x15;
    static constexpr uint16_t kResponseCccd = 0x16;
    static constexpr uint16_t kStatus = 0x18;
    static constexpr uint16_t kStatusCccd = 0x19;
};

inline ServiceRecord TaluService(bool status = true) {
    using H = TaluHandles;
    ServiceRecord service{BleUuid::From128(TALU_SERVICE_UUID), 0x10, 0x1F, {}};
    service.characteristics.push_back(
        {BleUuid::From128(TALU_COMMAND_UUID), 0x11, H::kCommand, 0x08, {}});
    service.characteristics.push_back({BleUuid::From128(TALU_RESPONSE_UUID),
                                       0x14,
                                       H::kResponse,
                                       0x10,
                                       {{BleUuid::From16(0x2902), H::kResponseCccd}}});
    if (status) {
        service.characteristics.push_back({BleUuid::From128(TaluUuidBytes(0x03)),
                                           0x17,
                                           H::kStatus,
                                           0x10,
                                           {{BleUuid::From16(0x2902), H::kStatusCccd}}});
    }
    return service;
}

}  // namespace mirelo::test

#pragma once

#include <cstdint>

namespace mirelo {

// Host records handed to the engines; defined with the host's reports in ble/.
struct ReadConfirm;
struct WriteConfirm;
struct ValueNotification;

// The interface of every upgrade engine. The connection manager calls slots 4 to 8 on every
// registered engine under its listener lock; the controller calls the others. Records passed
// to slots 4 to 6 live only for the call. Engines report outcomes through the event bus.
class IOTAObject {
public:
    virtual ~IOTAObject() = default;

    // 1: answer the bootloader's challenge after connecting; 0: do not.
    virtual void SetChallengeResponse(uint32_t on) = 0;
    // True when the device supports this engine's method and the run has begun.
    virtual bool Start() = 0;
    virtual void Abort() = 0;
    // `type` is the host message type of the record (266, 265, 263), passed through.
    virtual void OnCharacteristicValue(uint32_t type, const ValueNotification& record) = 0;
    virtual void OnWriteConfirm(uint32_t type, const WriteConfirm& record) = 0;
    virtual void OnReadConfirm(uint32_t type, const ReadConfirm& record) = 0;
    virtual void OnBondRemoved() = 0;
    // Called after each change of the connection state, with the new state, and with NotReady
    // when the host stops (a link then ends by the tool's doing); the result is ignored by the
    // caller.
    virtual uint32_t OnConnectionState(uint32_t state) = 0;
    virtual void OnTimer() = 0;
};

}  // namespace mirelo

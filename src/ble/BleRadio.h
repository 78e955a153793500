#pragma once

#include <cstdint>

#include "ble/MireloHost.h"

namespace mirelo {

// The radio as the controller starts and stops it.
class CBleRadio {
public:
    virtual ~CBleRadio() = default;

    // Starts the host, which reports to `window`. Answers 0 when started (readiness is
    // reported later), 1 when the dongle check or the host start failed, 2 when the host
    // could not attach to the window. `messageId` receives the host's report message id, 0
    // when the host failed to start or to attach.
    virtual int Init(const HostReportSink& window, uint32_t& messageId, int logFlag) = 0;
    // Stops the host.
    virtual void Deinit() = 0;
};

}  // namespace mirelo

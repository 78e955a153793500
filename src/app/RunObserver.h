#pragma once

#include <cstdint>
#include <string>

#include "core/OtaNotify.h"

namespace mirelo {

// Follows every run the controller starts, whoever pressed Update: the device it takes (before
// the connection), the lines it sends to automation clients (progress, outcome, idle) and the
// log records it handles.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    virtual void OnRunTaken(const std::string& address, const std::string& name,
                            const std::string& imagePath) = 0;
    // `imageByteLength`: the bytes the prepared image sends; 0 while none is open.
    virtual void OnRunReply(const std::string& line, int64_t imageByteLength) = 0;
    virtual void OnRunLog(const LogRecord& record) = 0;
    // The operator (or a client) asked to abort the run in progress.
    virtual void OnRunAbortRequested() = 0;
};

}  // namespace mirelo

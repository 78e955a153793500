#pragma once

#include <atomic>

namespace mirelo {

// SIGINT or SIGTERM: the handler only keeps the signal's number; the loop polls it. A batch
// ends after the unit in progress at the first signal and aborts that unit at the second.
void CatchStopSignals();
// The number of the first stop signal; 0 while none came.
const std::atomic<int>& StopSignal();
// The number of the second stop signal; 0 while none came.
const std::atomic<int>& AbortSignal();

}  // namespace mirelo

#include "tool/StopSignals.h"

#include <csignal>

namespace mirelo {

namespace {

std::atomic<int> g_stopSignal{0};
std::atomic<int> g_abortSignal{0};

// The first signal stays the stop signal, whichever comes next: the exit status names it.
void OnStopSignal(int signal) {
    int none = 0;
    if (!g_stopSignal.compare_exchange_strong(none, signal)) g_abortSignal = signal;
}

}  // namespace

void CatchStopSignals() {
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
}

const std::atomic<int>& StopSignal() { return g_stopSignal; }

const std::atomic<int>& AbortSignal() { return g_abortSignal; }

}  // namespace mirelo

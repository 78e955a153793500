#include "tool/StopSignals.h"

#include <csignal>

namespace mirelo {

namespace {

std::atomic<int> g_stopSignal{0};
std::atomic<int> g_abortSignal{0};

void OnStopSignal(int signal) {
    if (g_stopSignal.exchange(signal) != 0) g_abortSignal = signal;
}

}  // namespace

void CatchStopSignals() {
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
}

const std::atomic<int>& StopSignal() { return g_stopSignal; }

const std::atomic<int>& AbortSignal() { return g_abortSignal; }

}  // namespace mirelo

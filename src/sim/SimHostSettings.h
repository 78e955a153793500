#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace mirelo::sim {

// The knobs of the simulated host stack.
struct SimHostSettings {
    // Scales the link's timing (connection events, supervision timeout); 0: no link latency at
    // all. Device timers, advertising and the operator are not scaled.
    double speed = 1.0;

    bool initFails = false;    // VornikBleHostInit answers 0
    bool startFails = false;   // VornikBleHostStartWnd answers 0
    uint32_t initConfirm = 1;  // the InitConfirm value; anything but 1 is a failed start
    // A HostFailure with this value this long after the start.
    std::optional<uint32_t> hostFailure;
    uint32_t hostFailureAfterMs = 0;

    // A scan ends by itself (ScanEnded) this long after it started; 0: only when stopped.
    uint32_t scanDurationMs = 60000;

    // The operator types a displayed passkey on the device this long after the tool showed
    // it; never when empty. The first `operatorMistakes` entries are wrong.
    std::optional<uint32_t> operatorTypesAfterMs = 3000;
    uint32_t operatorMistakes = 0;

    // The pairing store's file; empty: pairings live only as long as the host.
    std::filesystem::path pairingStoreFile;
    // Devices write what they received in a transfer here; empty: nothing is written.
    std::filesystem::path dumpDirectory;
};

}  // namespace mirelo::sim

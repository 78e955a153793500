#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirelo {

// How far a transfer has come, as the operator reads it beside the progress bar: bytes sent
// of the image's total, and once a second of sending has passed, the rate and the time left.
struct TransferFigures {
    uint64_t bytesSent = 0;
    uint64_t bytesTotal = 0;
    std::optional<uint64_t> bytesPerSecond;
    std::optional<uint64_t> secondsLeft;

    bool operator==(const TransferFigures&) const = default;

    // The figures at `nowMs` of a transfer whose first progress report came at `startMs` with
    // `startBytes` already sent. The rate counts only what was sent since then.
    static TransferFigures At(uint64_t bytesSent, uint64_t bytesTotal, uint64_t startBytes,
                              uint64_t startMs, uint64_t nowMs);
};

// "12,288 of 65,536 bytes, 1,318 B/s, 41 s left"; the rate and time left only when known.
std::string TransferFiguresText(const TransferFigures& figures);

// `value` with a comma between each group of three digits.
std::string GroupedNumber(uint64_t value);

}  // namespace mirelo

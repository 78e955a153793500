/*
 * Turns byte counts and timestamps into the operator's progress figures and formats them as one
 * line. At clamps the count to the total and fills the rate and time left only after a second of
 * measuring. TransferFiguresText then joins the numbers grouped by GroupedNumber and spells the
 * time left through DurationText.
 */
#include "app/TransferFigures.h"

#include <algorithm>

namespace mirelo {

namespace {

// A rate measured over less than this says more about the link's first packets than about
// the transfer.
constexpr uint64_t kShortestRateMs = 1000;

std::string DurationText(uint64_t seconds) {
    // 59 gives "59 s", 125 gives "2 min 5 s", and 3725 gives "1 h 2 min", where the seconds are
    // dropped.
    if (seconds < 60) return std::to_string(seconds) + " s";
    const uint64_t minutes = seconds / 60;
    if (minutes < 60)
        return std::to_string(minutes) + " min " + std::to_string(seconds % 60) + " s";
    return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

}  // namespace

TransferFigures TransferFigures::At(uint64_t bytesSent, uint64_t bytesTotal, uint64_t startBytes,
                                    uint64_t startMs, uint64_t nowMs) {
    TransferFigures figures;
    figures.bytesTotal = bytesTotal;
    figures.bytesSent = std::min(bytesSent, bytesTotal);
    const uint64_t elapsedMs = nowMs > startMs ? nowMs - startMs : 0;
    // A count below the start count would make the subtraction below wrap, so it too leaves both
    // figures empty.
    if (elapsedMs < kShortestRateMs || figures.bytesSent < startBytes) return figures;
    const uint64_t rate = (figures.bytesSent - startBytes) * 1000 / elapsedMs;
    figures.bytesPerSecond = rate;
    if (rate > 0) {
        // Rounded up: "0 s left" only once nothing is left.
        figures.secondsLeft = (bytesTotal - figures.bytesSent + rate - 1) / rate;
    }
    return figures;
}

std::string GroupedNumber(uint64_t value) {
    std::string digits = std::to_string(value);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

std::string TransferFiguresText(const TransferFigures& figures) {
    std::string text =
        GroupedNumber(figures.bytesSent) + " of " + GroupedNumber(figures.bytesTotal) + " bytes";
    if (figures.bytesPerSecond) text += ", " + GroupedNumber(*figures.bytesPerSecond) + " B/s";
    if (figures.secondsLeft) text += ", " + DurationText(*figures.secondsLeft) + " left";
    return text;
}

}  // namespace mirelo

#include "batch/UnitOutcome.h"

#include <algorithm>
#include <string_view>

#include "app/ExitStatus.h"

namespace mirelo {

namespace {

// Failures that the same image on the same unit would meet again: a battery too low, an
// image the unit refuses as too big or corrupted, an image of the wrong kind for its method.
constexpr std::string_view kFinalCauses[] = {
    "Battery level too low", "The Battery level is low", "image is too big",
    "image is corrupted",    "Image refused:",           "Failed to find supported OTA",
};

// The line the runner writes when it aborted a run that made no progress.
constexpr std::string_view kNoProgress = "No progress for ";

bool Contains(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

}  // namespace

UnitOutcome UnitOutcome::Of(int exitStatus, const std::vector<std::string>& lines,
                            int lastPercent) {
    UnitOutcome result;
    result.reason = lines.empty() ? "" : exitStatus == kExitOk ? lines.back() : lines.front();
    if (exitStatus == kExitOk) {
        result.outcome = "updated";
        return result;
    }
    result.phase = lastPercent < 0 ? "connect" : lastPercent < 100 ? "transfer" : "restart";
    if (exitStatus == kExitInterrupted || exitStatus == kExitTerminated) {
        result.outcome = "aborted";
        return result;
    }
    if (Contains(lines, kNoProgress)) {
        result.outcome = "timed_out";
        result.retryable = true;
        return result;
    }
    result.outcome = "failed";
    result.retryable = std::none_of(std::begin(kFinalCauses), std::end(kFinalCauses),
                                    [&](std::string_view cause) { return Contains(lines, cause); });
    if (result.reason.empty()) result.reason = "The upgrade did not finish.";
    return result;
}

}  // namespace mirelo

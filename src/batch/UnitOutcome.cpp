#include "batch/UnitOutcome.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "app/ExitStatus.h"

namespace mirelo {

namespace {

// Failures that the same image on the same unit would meet again: a battery too low, an
// image the unit refuses as too big or corrupted, an image of the wrong kind for its method.
constexpr std::string_view kFinalCauses[] = {
    "battery level too low", "battery level is low", "image is too big",
    "image is corrupted",    "image refused:",       "failed to find supported ota",
};

// The line the runner writes when it aborted a run that made no progress.
constexpr std::string_view kNoProgress = "no progress for ";

// Whether a line holds `text` (lower case) in any letter case.
bool Contains(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](std::string line) {
        std::transform(line.begin(), line.end(), line.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return line.find(text) != std::string::npos;
    });
}

}  // namespace

const char* MethodName(std::optional<UpgradeMethod> method) {
    if (!method) return "";
    return *method == UpgradeMethod::Bootloader ? "bootloader" : "vmupgrade";
}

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

void UnitOutcome::Verified(const CheckVerdict& verdict) {
    if (outcome != "updated" || verdict.verified) return;
    outcome = "not_verified";
    reason = verdict.reason;
    phase = "verify";
    retryable = false;
}

void UnitOutcome::Complete(AttemptRecord& row, int lastPercent, int64_t byteLength,
                           double seconds) const {
    row.outcome = outcome;
    row.reason = reason;
    row.phase = phase;
    // A unit that took its image took all of it, whatever its check found.
    const bool tookImage = outcome == "updated" || outcome == "not_verified";
    row.bytes = tookImage ? byteLength : byteLength * std::clamp(lastPercent, 0, 100) / 100;
    row.seconds = seconds;
    row.bytes_per_s = seconds > 0 ? static_cast<double>(row.bytes) / seconds : 0;
}

}  // namespace mirelo

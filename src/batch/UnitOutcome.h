#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/DeviceCheck.h"
#include "image/ImageCheck.h"
#include "record/AttemptRecord.h"

namespace mirelo {

// How one unit's run ended, for the record: the outcome word, the line that says why, the
// phase it stopped in, and whether trying the unit again could help.
struct UnitOutcome {
    std::string outcome;  // updated, not_verified, failed, timed_out, aborted
    std::string reason;
    std::string phase;  // empty for an updated unit; connect, transfer, restart or verify
    bool retryable = false;

    // From the runner's exit status, the lines it wrote (without progress lines) and the last
    // percent it reported (-1: none).
    static UnitOutcome Of(int exitStatus, const std::vector<std::string>& lines, int lastPercent);

    // An updated unit that failed its check after the restart becomes not verified, in the
    // phase `verify`; a retry would send the image again, so it is not tried again.
    void Verified(const CheckVerdict& verdict);

    // Completes `row` with this outcome and the run's figures: the bytes sent of an image of
    // `byteLength` (all of it when updated, else the share of the last percent) in `seconds`.
    void Complete(AttemptRecord& row, int lastPercent, int64_t byteLength, double seconds) const;
};

// The record's word for an upgrade method; empty for none.
const char* MethodName(std::optional<UpgradeMethod> method);

}  // namespace mirelo

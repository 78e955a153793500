#pragma once

#include <string>
#include <vector>

namespace mirelo {

// How one unit's run ended, for the record: the outcome word, the line that says why, the
// phase it stopped in, and whether trying the unit again could help.
struct UnitOutcome {
    std::string outcome;  // updated, failed, timed_out, aborted
    std::string reason;
    std::string phase;  // empty for an updated unit; connect, transfer or restart
    bool retryable = false;

    // From the runner's exit status, the lines it wrote (without progress lines) and the last
    // percent it reported (-1: none).
    static UnitOutcome Of(int exitStatus, const std::vector<std::string>& lines, int lastPercent);
};

}  // namespace mirelo

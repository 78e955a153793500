#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "batch/BatchEvents.h"

namespace mirelo {

// Where a unit of a batch stands.
enum class UnitState {
    Pending,
    Updated,
    Skipped,
    GivenUp,
    NotVerified,
    // Runs the other upgrade method than the one the batch takes.
    OtherMethod,
    // Settled by another process of the same batch, which counts it.
    Elsewhere,
};

// The record's and the worker messages' word for a state, and back.
const char* UnitStateName(UnitState state);
std::optional<UnitState> UnitStateNamed(const std::string& name);

// The counts of a batch's units, its summary line and its exit status: one batch in one
// process and a batch of several worker processes report through this alike.
class BatchTally {
public:
    struct Counts {
        int updated = 0;
        int skipped = 0;
        int failed = 0;
        int notVerified = 0;
        int pending = 0;
    };

    // Counts a unit in `state`; `tried`: this batch made an attempt on it; `held`: another
    // attempt (of another batch or station) holds it open.
    void Add(UnitState state, bool tried, bool held);
    const Counts& Get() const { return m_counts; }
    // Updated units per hour over the `elapsedMs` the batch has run; 0 before any time passed.
    double UnitsPerHour(uint64_t elapsedMs) const;

    // "Batch: N updated, N skipped, N failed, N pending; F units per hour.", with
    // ", N not verified" after the failed units when there are any.
    std::string Line(double unitsPerHour) const;
    // The batch's exit status: `early` when a status ended it early, else the stop signal's,
    // no unit found, or a failure.
    int Status(int early, int signal) const;
    // The summary line on `err` (when `printLine`) and batch_ended on `events` (when given).
    void Report(std::ostream& err, BatchEvents* events, double unitsPerHour, int status,
                bool printLine) const;

private:
    Counts m_counts;
    bool m_matched = false;
};

}  // namespace mirelo

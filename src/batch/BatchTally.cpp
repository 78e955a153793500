/*
 * Names unit states for the record and the worker messages, and folds units into counts through
 * Add. From those counts it makes the summary line, the exit status and the batch_ended event. The
 * rate is figured apart by UnitsPerHour and handed to Line and Report by the caller.
 */
#include "batch/BatchTally.h"

#include <array>
#include <utility>

#include "app/ExitStatus.h"
#include "core/TextFormat.h"

namespace mirelo {

namespace {

// One table serves both directions: a state missing from it names as "", and a word missing from
// it gives no state.
constexpr std::array<std::pair<UnitState, const char*>, 7> kStateNames{{
    {UnitState::Pending, "pending"},
    {UnitState::Updated, "updated"},
    {UnitState::Skipped, "skipped"},
    {UnitState::GivenUp, "given_up"},
    {UnitState::NotVerified, "not_verified"},
    {UnitState::OtherMethod, "other_method"},
    {UnitState::Elsewhere, "elsewhere"},
}};

}  // namespace

const char* UnitStateName(UnitState state) {
    for (const auto& [known, name] : kStateNames) {
        if (known == state) return name;
    }
    return "";
}

std::optional<UnitState> UnitStateNamed(const std::string& name) {
    for (const auto& [state, known] : kStateNames) {
        if (name == known) return state;
    }
    return std::nullopt;
}

void BatchTally::Add(UnitState state, bool tried, bool held) {
    // Every state but OtherMethod counts as a match, so a batch whose units all run the other
    // method ends in Status with kExitNotFound.
    if (state != UnitState::OtherMethod) m_matched = true;
    switch (state) {
        case UnitState::Updated:
            ++m_counts.updated;
            break;
        case UnitState::Skipped:
            ++m_counts.skipped;
            break;
        case UnitState::GivenUp:
            ++m_counts.failed;
            break;
        case UnitState::NotVerified:
            ++m_counts.notVerified;
            break;
        case UnitState::OtherMethod:
        case UnitState::Elsewhere:
            break;
        case UnitState::Pending:
            // A held unit's end is another attempt's to tell.
            (tried && !held ? m_counts.failed : m_counts.pending)++;
            break;
    }
}

std::string BatchTally::Line(double unitsPerHour) const {
    const Counts& c = m_counts;
    // Not verified units appear only when there are any, so "1 updated, 0 skipped, 0 failed, 2
    // pending" has no such part.
    return "Batch: " + std::to_string(c.updated) + " updated, " + std::to_string(c.skipped) +
           " skipped, " + std::to_string(c.failed) + " failed, " +
           (c.notVerified ? std::to_string(c.notVerified) + " not verified, " : "") +
           std::to_string(c.pending) + " pending; " + FormatFixed(unitsPerHour, 1) +
           " units per hour.";
}

// The first cause found wins: an early status, then the signal, then no unit matched, then
// failures. For example, 3 updated and 1 not verified gives kExitFailed.
int BatchTally::Status(int early, int signal) const {
    if (early != 0) return early;
    if (signal) return ExitStatusForSignal(signal);
    if (!m_matched) return kExitNotFound;
    return m_counts.failed + m_counts.notVerified > 0 ? kExitFailed : kExitOk;
}

void BatchTally::Report(std::ostream& err, BatchEvents* events, double unitsPerHour, int status,
                        bool printLine) const {
    if (printLine) err << Line(unitsPerHour) << "\n" << std::flush;
    if (!events) return;
    // Unlike the line, the event always carries not_verified, even when it is 0.
    events->Emit("batch_ended", {{"updated", m_counts.updated},
                                 {"skipped", m_counts.skipped},
                                 {"failed", m_counts.failed},
                                 {"not_verified", m_counts.notVerified},
                                 {"pending", m_counts.pending},
                                 {"units_per_hour", unitsPerHour},
                                 {"exit_status", status}});
}

double BatchTally::UnitsPerHour(uint64_t elapsedMs) const {
    // There are 3600000 ms in an hour, so 2 updated in 1800000 ms is 0.5 h, which gives 4.0.
    const double hours = static_cast<double>(elapsedMs) / 3600000.0;
    return hours > 0 ? m_counts.updated / hours : 0;
}

}  // namespace mirelo

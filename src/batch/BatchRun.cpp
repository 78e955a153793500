/*
 * Drives a production batch on the event loop. Run opens the image, closes interrupted attempts
 * when there is no gate, and waits for the BLE host. It then repeats a cycle: Collect adds newly
 * heard matching devices to m_units in the order they were heard, Finished checks count and list,
 * Next picks a unit, Admit asks the gate, and Take claims the unit in the store and runs, skips or
 * holds it. Take, RunUnit and Record set m_status on an error that ends the batch. Finish turns
 * the tally and that status into the exit status.
 */
#include "batch/BatchRun.h"

#include <algorithm>
#include <cctype>

#include "app/ExitStatus.h"
#include "batch/LineCallbackBuffer.h"
#include "batch/UnitOutcome.h"
#include "batch/UnitVerification.h"
#include "core/TextFormat.h"

namespace mirelo {

namespace {

// Report lines with this prefix carry the percent. RunUnit parses them and does not keep them as
// output lines.
constexpr std::string_view kProgressPrefix = "UPGRADE_PROGRESS=";
// How often a run is checked for the method its controller chose.
constexpr uint32_t kMethodPollMs = 20;

// The cast to unsigned char keeps tolower defined for bytes above 127. Addresses are compared only
// in lower case.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

BatchRun::BatchRun(COTAUpdateToolDlg& dlg, EventLoop& loop, RecordStore& store,
                   const BatchOutput& output)
    : m_dlg(dlg), m_loop(loop), m_store(store), m_output(output) {}

int BatchRun::Run(const BatchRequest& request) {
    m_request = request;
    // A nonzero status from Open ends the run before anything is recorded or emitted.
    if (const int status = m_image.Open(request.unit.image, request.method, m_output.err)) {
        return status;
    }
    // There is one flag per list entry, all false at first. Finished ends the batch once every
    // flag is true.
    m_listResolved.assign(request.selection.List().size(), false);
    // A failure to close interrupted attempts ends the run as a usage error.
    if (!m_output.gate && !CloseInterruptedAttempts(m_store, request.station, request.adapter,
                                                    m_output.utcNow(), m_output.err)) {
        return kExitUsage;
    }
    if (m_output.events) {
        m_output.events->Emit("batch_started", {{"image_path", m_image.path},
                                                {"image_size", m_image.fileSize},
                                                {"image_sha256", m_image.sha256},
                                                {"station", request.station},
                                                {"version", request.version}});
    }
    m_startMs = m_loop.Now();
    bool ready = false;
    // Waits up to kHostStartMs (10 s). The timer sets ready, and the wait ends sooner once the
    // host is ready, the tool ends, or a stop arrives.
    m_loop.SetTimer(kWaitTimerId, kHostStartMs, [&ready] { ready = true; });
    m_loop.RunUntil([&] {
        return ready || !m_dlg.HardwareNotReady() || m_dlg.Ended() || Signal(m_output.stopSignal);
    });
    m_loop.KillTimer(kWaitTimerId);
    // A stop during the wait is not reported as an unavailable host. The loop below then ends at
    // once on the same stop.
    if (m_dlg.HardwareNotReady() && !Signal(m_output.stopSignal)) {
        m_output.err << "The BLE host did not become ready.\n";
        m_status = kExitUnavailable;
        return Finish();
    }
    m_lastNewMs = m_loop.Now();
    // The loop also ends as soon as Take, RunUnit or Record set m_status.
    while (!m_dlg.Ended() && !Signal(m_output.stopSignal) && m_status == 0) {
        // Each newly seen unit restarts the idle clock.
        if (Collect()) m_lastNewMs = m_loop.Now();
        if (Finished()) break;
        if (Unit* unit = Next()) {
            if (m_output.gate && !Admit(*unit)) {
                if (m_stopTaking) break;
                continue;
            }
            const bool goOn = Take(*unit);
            // The gate hears the unit's state even when Take ends the batch.
            if (m_output.gate) {
                m_output.gate->Ended(unit->address, UnitStateName(unit->state),
                                     unit->heldAtMs.has_value());
            }
            if (!goOn) break;
            // A held unit was not taken: the scan goes on, and waiting for it is idle time, so
            // that a unit held for ever does not keep the batch for ever.
            if (unit->heldAtMs) continue;
            // The time a unit took is no idle time.
            m_lastNewMs = m_loop.Now();
            // A new scan: the list then holds only the units heard from now on, so that a unit
            // carried away meanwhile is not taken.
            m_dlg.StopScan();
            EnsureScanning();
            m_scanStartMs = m_loop.Now();
            continue;
        }
        // The 1000ull keeps the product in 64 bits. For example, 60 s becomes 60000 ms. A value of
        // 0 turns this check off.
        if (request.idleSeconds > 0 &&
            m_loop.Now() - m_lastNewMs >= request.idleSeconds * 1000ull) {
            break;
        }
        EnsureScanning();
        if (!Tick()) break;
    }
    m_dlg.StopScan();
    return Finish();
}

// Starts a scan only when the interface exists, is not scanning and is idle, so during a
// connection this does nothing.
void BatchRun::EnsureScanning() {
    const CBLEInterface* ble = m_dlg.BleInterface();
    if (ble && !ble->Scanning() && ble->State() == ConnectionState::Idle) m_dlg.ToggleScan();
}

bool BatchRun::Collect() {
    bool added = false;
    // The list puts each newly heard device at its top: the last row was heard first.
    const auto& rows = m_dlg.Model().Rows();
    // Walking the rows from the bottom adds units in the order they were first heard. Rows C, B, A
    // from top to bottom give units A, B, C.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const DeviceRow& row = *it;
        // Keying on the lower-case address keeps case differences from making two units.
        const std::string address = Lower(row.address);
        if (!m_request.selection.Matches(address, row.name)) continue;
        const bool known = std::any_of(m_units.begin(), m_units.end(),
                                       [&](const Unit& unit) { return unit.address == address; });
        if (known) continue;
        Unit unit;
        unit.address = address;
        unit.name = row.name;
        m_units.push_back(std::move(unit));
        added = true;
        if (m_output.events) {
            m_output.events->Emit("unit_seen", {{"address", address}, {"name", row.name}});
        }
    }
    return added;
}

BatchRun::Unit* BatchRun::Next() {
    const auto& rows = m_dlg.Model().Rows();
    Unit* next = nullptr;
    for (Unit& unit : m_units) {
        if (unit.state != State::Pending) continue;
        // A held unit is passed over until kHeldRecheckMs (1000 ms) have gone by since heldAtMs.
        if (unit.heldAtMs && m_loop.Now() - *unit.heldAtMs < kHeldRecheckMs) continue;
        const bool heard = std::any_of(rows.begin(), rows.end(), [&](const DeviceRow& row) {
            return Lower(row.address) == unit.address;
        });
        // Only units in the current rows count, and the list restarts after each unit is taken.
        // The strict < keeps the first heard unit among equals. With attempts A=1, B=0, C=0, B is
        // picked.
        if (heard && (!next || unit.attempts < next->attempts)) next = &unit;
    }
    // A unit not tried yet may not have been heard in the new scan so far: a retry waits until
    // every unit advertising had time to be heard.
    if (next && next->attempts > 0 && m_loop.Now() - m_scanStartMs < kRetrySettleMs) {
        return nullptr;
    }
    return next;
}

bool BatchRun::Admit(Unit& unit) {
    const BatchGate::Answer answer = m_output.gate->Ask(unit.address, unit.name);
    switch (answer.kind) {
        case BatchGate::Answer::Kind::Take:
            // The attempt's number is the batch's, so that retries count every process's.
            unit.attempts = answer.attempt - 1;
            return true;
        case BatchGate::Answer::Kind::Later:
            // Looked at again after the pause a held unit waits.
            unit.heldAtMs = m_loop.Now();
            return false;
        case BatchGate::Answer::Kind::Settled:
            // A unit settled elsewhere resolves its list entry, so the list can still complete.
            unit.state = State::Elsewhere;
            Resolve(unit);
            return false;
        case BatchGate::Answer::Kind::Stop:
            break;
    }
    // Stop, and any kind the switch does not name, makes Run stop taking units.
    m_stopTaking = true;
    return false;
}

void BatchRun::Resolve(const Unit& unit) {
    // A unit missing from the list, or a selection with no list, resolves nothing.
    if (const auto entry = m_request.selection.ListEntry(unit.address, unit.name)) {
        m_listResolved[*entry] = true;
    }
}

bool BatchRun::Finished() const {
    // Only units counted as updated in the tally count towards --count.
    if (m_request.count && Tally().Get().updated >= static_cast<int>(*m_request.count)) return true;
    return m_request.selection.HasList() &&
           std::all_of(m_listResolved.begin(), m_listResolved.end(),
                       [](bool done) { return done; });
}

bool BatchRun::Take(Unit& unit) {
    AttemptRecord row;
    row.started_at = m_output.utcNow();
    row.station = m_request.station;
    row.adapter = m_request.adapter;
    row.address = unit.address;
    row.name = unit.name;
    row.image_path = m_image.path;
    row.image_size = m_image.fileSize;
    row.image_sha256 = m_image.sha256;
    row.attempt = unit.attempts + 1;
    row.version = m_request.version;
    std::string error;
    switch (m_store.Claim(row, error)) {
        case ClaimResult::Failed:
            m_output.err << "The record cannot be written: " << error << "\n";
            m_status = kExitFailed;
            return false;
        case ClaimResult::InProgress:
            // The unit stays pending with heldAtMs set, and Run goes on without restarting the
            // scan.
            Hold(unit);
            return true;
        case ClaimResult::AlreadyUpdated:
            // Updated before this batch, or by another batch or station meanwhile. The row
            // goes in complete, so that it never stands as an open attempt on the unit.
            row.ended_at = row.started_at;
            row.outcome = "skipped";
            row.reason = "Already updated with this image.";
            if (!Record(row, true)) return false;
            unit.state = State::Skipped;
            break;
        case ClaimResult::Claimed:
            if (!RunUnit(unit, row)) return false;
            break;
    }
    // Reached only for skipped and run units; a held unit returned above. The hold is cleared, so
    // a later hold is reported again.
    unit.heldAtMs.reset();
    unit.holdSaid = false;
    m_output.err << Label(unit) << ": " << row.outcome;
    if (row.outcome == "skipped") {
        m_output.err << " (" << row.reason << ")";
    } else {
        // FormatFixed gives the seconds to one decimal place.
        m_output.err << " (attempt " << row.attempt << ", " << FormatFixed(row.seconds, 1) << " s";
        if (row.outcome != "updated") m_output.err << ": " << row.reason;
        m_output.err << ")";
    }
    m_output.err << "\n";
    if (m_output.bar) {
        const BatchTally tally = Tally();
        m_output.err << tally.Line(tally.UnitsPerHour(m_loop.Now() - m_startMs)) << "\n";
    }
    m_output.err << std::flush;
    if (m_output.events) m_output.events->UnitEnded(row);
    // A unit left pending after a retryable failure stays unresolved, so the list waits for its
    // retry.
    if (unit.state != State::Pending) Resolve(unit);
    // Can be false even after the row was recorded, when RunUnit set m_status for an unavailable
    // host.
    return m_status == 0;
}

std::string BatchRun::Label(const Unit& unit) {
    return unit.address + (unit.name.empty() ? "" : " " + unit.name);
}

// A repeated hold moves the pause forward but is reported only the first time.
void BatchRun::Hold(Unit& unit) {
    unit.heldAtMs = m_loop.Now();
    if (unit.holdSaid) return;
    unit.holdSaid = true;
    m_output.err << Label(unit) << ": held by another attempt in progress; looked at again later\n"
                 << std::flush;
    if (m_output.events) {
        m_output.events->Emit("unit_held", {{"address", unit.address}, {"name", unit.name}});
    }
}

bool BatchRun::RunUnit(Unit& unit, AttemptRecord& row) {
    // Counting before the run lets the retry check include this attempt. With retries 1, a first
    // failure leaves attempts at 1, which is not above 1, so the unit stays pending. A second
    // failure gives 2 > 1, so the unit is given up.
    ++unit.attempts;
    if (m_output.events) {
        m_output.events->SetUnit(unit.address);
        m_output.events->Emit("unit_started", {{"name", unit.name}, {"attempt", row.attempt}});
    }
    const uint64_t startMs = m_loop.Now();
    int percent = -1;
    std::optional<uint64_t> firstProgressMs;
    std::vector<std::string> lines;
    // Splits the runner's report into lines. Progress lines set percent and drive the events and
    // the bar. All other lines are kept for UnitOutcome.
    LineCallbackBuffer buffer([&](const std::string& line) {
        if (line.rfind(kProgressPrefix, 0) == 0) {
            // atoi gives 0 when the text after the prefix is not a number.
            percent = std::atoi(line.c_str() + kProgressPrefix.size());
            if (m_output.events) m_output.events->Progress(percent);
            if (!m_output.bar) return;
            // The bar begins at the first progress line, and elapsed time counts from then, not
            // from the connection.
            if (!firstProgressMs) {
                firstProgressMs = m_loop.Now();
                m_output.bar->Begin(Label(unit), m_image.byteLength);
            }
            m_output.bar->Update(percent, m_loop.Now() - *firstProgressMs);
        } else {
            lines.push_back(line);
        }
    });
    std::ostream report(&buffer);
    OneShotOutput output{report};
    // The runner stops on the abort signal, so the first signal, which only stops taking units,
    // lets this unit finish.
    output.stopSignal = m_output.abortSignal;
    UpdateRequest request = m_request.unit;
    request.device = unit.address;
    // The method is known once the controller chose its engine, before any of the image
    // is sent.
    bool otherMethod = false;
    if (m_request.method) {
        // Each time the timer fires, it checks the controller's method. If that method differs
        // while an upgrade is in progress, the callback sets otherMethod once and calls
        // UpdateOrAbort.
        m_loop.SetTimer(kMethodTimerId, kMethodPollMs, [&] {
            const auto method = m_dlg.LastMethod();
            if (otherMethod || !method || *method == *m_request.method ||
                !m_dlg.UpgradeInProgress()) {
                return;
            }
            otherMethod = true;
            m_dlg.UpdateOrAbort();
        });
    }
    const int status = OneShotUpdate(m_dlg, m_loop, output).Run(request);
    // The callback captures locals by reference, so the timer is killed before RunUnit returns.
    m_loop.KillTimer(kMethodTimerId);
    // The controller itself may have refused the image for the other method first.
    const auto chosen = m_dlg.LastMethod();
    // This counts only when the run failed; a successful run under the other method stays a
    // success.
    if (m_request.method && chosen && *chosen != *m_request.method && status != kExitOk) {
        otherMethod = true;
    }
    // Flush hands over a last line that had no newline.
    buffer.Flush();
    if (m_output.bar) m_output.bar->End();
    std::optional<CheckVerdict> verdict;
    // Verification runs only after a successful update.
    if (status == kExitOk && m_request.verify) {
        verdict = UnitVerification(m_dlg, m_loop, m_output.abortSignal).Run(unit.address);
    }
    UnitOutcome outcome = UnitOutcome::Of(status, lines, percent);
    if (verdict) outcome.Verified(*verdict);
    // Overrides the runner's outcome: the unit is recorded as skipped with no phase.
    if (otherMethod) {
        outcome.outcome = "skipped";
        outcome.reason = std::string("The unit runs the ") + MethodName(m_dlg.LastMethod()) +
                         " method; the batch takes " + MethodName(m_request.method) +
                         " units only.";
        outcome.phase.clear();
    }
    row.ended_at = m_output.utcNow();
    row.method = MethodName(m_dlg.LastMethod());
    outcome.Complete(row, percent, m_image.byteLength,
                     static_cast<double>(m_loop.Now() - startMs) / 1000.0);
    row.verified = verdict && verdict->verified;
    const bool recorded = Record(row, false);
    // Not verified is checked first, then updated, then other method, then given up. Otherwise the
    // unit stays pending for a retry.
    if (verdict && !verdict->verified) {
        unit.state = State::NotVerified;
    } else if (status == kExitOk) {
        unit.state = State::Updated;
    } else if (otherMethod) {
        unit.state = State::OtherMethod;
    } else if (!outcome.retryable || unit.attempts > static_cast<int>(m_request.retries)) {
        unit.state = State::GivenUp;
    }
    // An unavailable host ends the batch after the unit's row was written.
    if (status == kExitUnavailable) m_status = kExitUnavailable;
    if (m_output.events) {
        // The unit's last status-log lines, those of its check among them, are its events.
        m_dlg.FlushLog();
        m_output.events->SetUnit("");
    }
    return recorded;
}

bool BatchRun::Record(AttemptRecord& row, bool begin) {
    std::string error;
    // begin picks Begin, which writes a row complete; otherwise End completes the claimed row.
    if (begin ? m_store.Begin(row, error) : m_store.End(row, error)) return true;
    m_output.err << "The record cannot be written: " << error << "\n";
    m_status = kExitFailed;
    return false;
}

bool BatchRun::Tick() {
    bool due = false;
    // Waits kTickMs (200 ms), using the same timer id as the host wait.
    m_loop.SetTimer(kWaitTimerId, kTickMs, [&due] { due = true; });
    m_loop.RunUntil([&] { return due || m_dlg.Ended() || Signal(m_output.stopSignal); });
    m_loop.KillTimer(kWaitTimerId);
    return due;
}

// A missing signal reads as 0, which means no stop.
int BatchRun::Signal(const std::atomic<int>* signal) const { return signal ? signal->load() : 0; }

BatchTally BatchRun::Tally() const {
    BatchTally tally;
    for (const Unit& unit : m_units)
        tally.Add(unit.state, unit.attempts > 0, unit.heldAtMs.has_value());
    return tally;
}

int BatchRun::Finish() {
    const BatchTally tally = Tally();
    // The exit status comes from the tally, together with the early status and the stop signal's
    // count.
    const int status = tally.Status(m_status, Signal(m_output.stopSignal));
    // A worker's coordinator prints the tally of the whole batch.
    tally.Report(m_output.err, m_output.events, tally.UnitsPerHour(m_loop.Now() - m_startMs),
                 status, !m_output.gate);
    return status;
}

}  // namespace mirelo

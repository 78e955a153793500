#include "batch/BatchRun.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "app/ExitStatus.h"
#include "batch/LineCallbackBuffer.h"
#include "batch/UnitOutcome.h"
#include "batch/UnitVerification.h"
#include "core/TextFormat.h"
#include "image/ImageCheck.h"
#include "image/ImageFileHandler.h"
#include "record/ImageDigest.h"

namespace mirelo {

namespace {

constexpr std::string_view kProgressPrefix = "UPGRADE_PROGRESS=";
// How often a run is checked for the method its controller chose.
constexpr uint32_t kMethodPollMs = 20;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Figure(double value, int decimals) { return Format("%.*f", decimals, value); }

}  // namespace

BatchRun::BatchRun(COTAUpdateToolDlg& dlg, EventLoop& loop, RecordStore& store,
                   const BatchOutput& output)
    : m_dlg(dlg), m_loop(loop), m_store(store), m_output(output) {}

int BatchRun::Run(const BatchRequest& request) {
    m_request = request;
    const std::string scratch = (std::filesystem::temp_directory_path() /
                                 ("mirelo-batch-check-" + std::to_string(::getpid()) + ".tmp"))
                                    .string();
    if (const auto problem = ImageCheck::NotAnImage(request.unit.image, scratch, &m_byteLength)) {
        const bool usage = *problem == "no such file" || *problem == "is a directory";
        m_output.err << "--image: " << request.unit.image << ": " << *problem << "\n";
        return usage ? kExitUsage : kExitFailed;
    }
    const auto sha = Sha256OfFile(request.unit.image);
    if (!sha) {
        m_output.err << "--image: " << request.unit.image << ": cannot be read\n";
        return kExitFailed;
    }
    if (request.method) {
        // An image that does not suit the method asked for would be refused by every unit.
        ImageFileHandler image(scratch);
        image.SetPath(request.unit.image);
        std::optional<std::string> mismatch;
        if (image.Prepare()) mismatch = ImageCheck::MethodMismatch(image, *request.method);
        image.Close();
        if (mismatch) {
            m_output.err << "--method " << MethodName(request.method) << ": " << *mismatch << "\n";
            return kExitUsage;
        }
    }
    m_sha256 = *sha;
    std::error_code error;
    // The record names the image by its full path, whatever the working directory was.
    m_imagePath = std::filesystem::absolute(request.unit.image, error).lexically_normal().string();
    if (error) m_imagePath = request.unit.image;
    m_fileSize = static_cast<int64_t>(std::filesystem::file_size(request.unit.image, error));
    m_listResolved.assign(request.selection.List().size(), false);

    std::string why;
    const auto interrupted =
        m_store.CloseInterrupted(request.station, request.adapter, m_output.utcNow(), why);
    if (!interrupted) {
        m_output.err << "The record cannot be written: " << why << "\n";
        return kExitUsage;
    }
    if (*interrupted > 0) {
        m_output.err << *interrupted << " attempt(s) of an earlier run were left open; "
                     << "recorded as interrupted.\n";
    }
    if (m_output.events) {
        m_output.events->Emit("batch_started", {{"image_path", m_imagePath},
                                                {"image_size", m_fileSize},
                                                {"image_sha256", m_sha256},
                                                {"station", request.station},
                                                {"version", request.version}});
    }
    m_startMs = m_loop.Now();
    bool ready = false;
    m_loop.SetTimer(kWaitTimerId, kHostStartMs, [&ready] { ready = true; });
    m_loop.RunUntil([&] {
        return ready || !m_dlg.HardwareNotReady() || m_dlg.Ended() || Signal(m_output.stopSignal);
    });
    m_loop.KillTimer(kWaitTimerId);
    if (m_dlg.HardwareNotReady() && !Signal(m_output.stopSignal)) {
        m_output.err << "The BLE host did not become ready.\n";
        m_status = kExitUnavailable;
        return Finish();
    }
    m_lastNewMs = m_loop.Now();
    while (!m_dlg.Ended() && !Signal(m_output.stopSignal) && m_status == 0) {
        if (Collect()) m_lastNewMs = m_loop.Now();
        if (Finished()) break;
        if (Unit* unit = Next()) {
            if (!Take(*unit)) break;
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

void BatchRun::EnsureScanning() {
    const CBLEInterface* ble = m_dlg.BleInterface();
    if (ble && !ble->Scanning() && ble->State() == ConnectionState::Idle) m_dlg.ToggleScan();
}

bool BatchRun::Collect() {
    bool added = false;
    // The list puts each newly heard device at its top: the last row was heard first.
    const auto& rows = m_dlg.Model().Rows();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const DeviceRow& row = *it;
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
        if (unit.heldAtMs && m_loop.Now() - *unit.heldAtMs < kHeldRecheckMs) continue;
        const bool heard = std::any_of(rows.begin(), rows.end(), [&](const DeviceRow& row) {
            return Lower(row.address) == unit.address;
        });
        if (heard && (!next || unit.attempts < next->attempts)) next = &unit;
    }
    // A unit not tried yet may not have been heard in the new scan so far: a retry waits until
    // every unit advertising had time to be heard.
    if (next && next->attempts > 0 && m_loop.Now() - m_scanStartMs < kRetrySettleMs) {
        return nullptr;
    }
    return next;
}

bool BatchRun::Finished() const {
    if (m_request.count && Tally().updated >= static_cast<int>(*m_request.count)) return true;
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
    row.image_path = m_imagePath;
    row.image_size = m_fileSize;
    row.image_sha256 = m_sha256;
    row.attempt = unit.attempts + 1;
    row.version = m_request.version;
    std::string error;
    switch (m_store.Claim(row, error)) {
        case ClaimResult::Failed:
            m_output.err << "The record cannot be written: " << error << "\n";
            m_status = kExitFailed;
            return false;
        case ClaimResult::InProgress:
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
    unit.heldAtMs.reset();
    m_output.err << Label(unit) << ": " << row.outcome;
    if (row.outcome == "skipped") {
        m_output.err << " (" << row.reason << ")";
    } else {
        m_output.err << " (attempt " << row.attempt << ", " << Figure(row.seconds, 1) << " s";
        if (row.outcome != "updated") m_output.err << ": " << row.reason;
        m_output.err << ")";
    }
    m_output.err << "\n";
    if (m_output.bar) m_output.err << TallyLine() << "\n";
    m_output.err << std::flush;
    if (m_output.events) m_output.events->UnitEnded(row);
    if (unit.state != State::Pending) {
        if (const auto entry = m_request.selection.ListEntry(unit.address, unit.name)) {
            m_listResolved[*entry] = true;
        }
    }
    return m_status == 0;
}

std::string BatchRun::Label(const Unit& unit) {
    return unit.address + (unit.name.empty() ? "" : " " + unit.name);
}

void BatchRun::Hold(Unit& unit) {
    const bool first = !unit.heldAtMs;
    unit.heldAtMs = m_loop.Now();
    if (!first) return;
    m_output.err << Label(unit) << ": held by another attempt in progress; looked at again later\n"
                 << std::flush;
    if (m_output.events) {
        m_output.events->Emit("unit_held", {{"address", unit.address}, {"name", unit.name}});
    }
}

bool BatchRun::RunUnit(Unit& unit, AttemptRecord& row) {
    ++unit.attempts;
    if (m_output.events) {
        m_output.events->SetUnit(unit.address);
        m_output.events->Emit("unit_started", {{"name", unit.name}, {"attempt", row.attempt}});
    }
    const uint64_t startMs = m_loop.Now();
    int percent = -1;
    std::optional<uint64_t> firstProgressMs;
    std::vector<std::string> lines;
    LineCallbackBuffer buffer([&](const std::string& line) {
        if (line.rfind(kProgressPrefix, 0) == 0) {
            percent = std::atoi(line.c_str() + kProgressPrefix.size());
            if (m_output.events) m_output.events->Progress(percent);
            if (!m_output.bar) return;
            if (!firstProgressMs) {
                firstProgressMs = m_loop.Now();
                m_output.bar->Begin(Label(unit), m_byteLength);
            }
            m_output.bar->Update(percent, m_loop.Now() - *firstProgressMs);
        } else {
            lines.push_back(line);
        }
    });
    std::ostream report(&buffer);
    OneShotOutput output{report};
    output.stopSignal = m_output.abortSignal;
    UpdateRequest request = m_request.unit;
    request.device = unit.address;
    // The method is known once the controller chose its engine, before any of the image
    // is sent.
    bool otherMethod = false;
    if (m_request.method) {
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
    m_loop.KillTimer(kMethodTimerId);
    // The controller itself may have refused the image for the other method first.
    const auto chosen = m_dlg.LastMethod();
    if (m_request.method && chosen && *chosen != *m_request.method && status != kExitOk) {
        otherMethod = true;
    }
    buffer.Flush();
    if (m_output.bar) m_output.bar->End();
    std::optional<CheckVerdict> verdict;
    if (status == kExitOk && m_request.verify) {
        verdict = UnitVerification(m_dlg, m_loop, m_output.abortSignal).Run(unit.address);
    }
    UnitOutcome outcome = UnitOutcome::Of(status, lines, percent);
    if (verdict) outcome.Verified(*verdict);
    if (otherMethod) {
        outcome.outcome = "skipped";
        outcome.reason = std::string("The unit runs the ") + MethodName(m_dlg.LastMethod()) +
                         " method; the batch takes " + MethodName(m_request.method) +
                         " units only.";
        outcome.phase.clear();
    }
    row.ended_at = m_output.utcNow();
    row.method = MethodName(m_dlg.LastMethod());
    outcome.Complete(row, percent, m_byteLength,
                     static_cast<double>(m_loop.Now() - startMs) / 1000.0);
    row.verified = verdict && verdict->verified;
    const bool recorded = Record(row, false);
    if (verdict && !verdict->verified) {
        unit.state = State::NotVerified;
    } else if (status == kExitOk) {
        unit.state = State::Updated;
    } else if (otherMethod) {
        unit.state = State::OtherMethod;
    } else if (!outcome.retryable || unit.attempts > static_cast<int>(m_request.retries)) {
        unit.state = State::GivenUp;
    }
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
    if (begin ? m_store.Begin(row, error) : m_store.End(row, error)) return true;
    m_output.err << "The record cannot be written: " << error << "\n";
    m_status = kExitFailed;
    return false;
}

bool BatchRun::Tick() {
    bool due = false;
    m_loop.SetTimer(kWaitTimerId, kTickMs, [&due] { due = true; });
    m_loop.RunUntil([&] { return due || m_dlg.Ended() || Signal(m_output.stopSignal); });
    m_loop.KillTimer(kWaitTimerId);
    return due;
}

int BatchRun::Signal(const std::atomic<int>* signal) const { return signal ? signal->load() : 0; }

BatchRun::Counts BatchRun::Tally() const {
    Counts counts;
    for (const Unit& unit : m_units) {
        switch (unit.state) {
            case State::Updated:
                ++counts.updated;
                break;
            case State::Skipped:
                ++counts.skipped;
                break;
            case State::GivenUp:
                ++counts.failed;
                break;
            case State::NotVerified:
                ++counts.notVerified;
                break;
            case State::OtherMethod:
                break;
            case State::Pending:
                // A held unit's end is another attempt's to tell.
                (unit.attempts > 0 && !unit.heldAtMs ? counts.failed : counts.pending)++;
                break;
        }
    }
    return counts;
}

double BatchRun::UnitsPerHour() const {
    const double hours = static_cast<double>(m_loop.Now() - m_startMs) / 3600000.0;
    return hours > 0 ? Tally().updated / hours : 0;
}

std::string BatchRun::TallyLine() const {
    const Counts counts = Tally();
    return "Batch: " + std::to_string(counts.updated) + " updated, " +
           std::to_string(counts.skipped) + " skipped, " + std::to_string(counts.failed) +
           " failed, " +
           (counts.notVerified ? std::to_string(counts.notVerified) + " not verified, " : "") +
           std::to_string(counts.pending) + " pending; " + Figure(UnitsPerHour(), 1) +
           " units per hour.";
}

int BatchRun::Finish() {
    const Counts counts = Tally();
    int status = m_status;
    const int signal = Signal(m_output.stopSignal);
    if (status == 0 && signal) status = ExitStatusForSignal(signal);
    const bool matched = std::any_of(m_units.begin(), m_units.end(), [](const Unit& unit) {
        return unit.state != State::OtherMethod;
    });
    if (status == 0 && !matched) status = kExitNotFound;
    if (status == 0 && counts.failed + counts.notVerified > 0) status = kExitFailed;
    m_output.err << TallyLine() << "\n" << std::flush;
    if (m_output.events) {
        m_output.events->Emit("batch_ended", {{"updated", counts.updated},
                                              {"skipped", counts.skipped},
                                              {"failed", counts.failed},
                                              {"not_verified", counts.notVerified},
                                              {"pending", counts.pending},
                                              {"units_per_hour", UnitsPerHour()},
                                              {"exit_status", status}});
    }
    return status;
}

}  // namespace mirelo

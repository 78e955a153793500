/*
 * Keeps runs started in the window as attempt rows. The constructor closes rows left open by an
 * earlier run and registers the object as the window's run observer. OnRunTaken begins a row, and
 * OnRunReply and OnRunLog then gather the percent, the "OK" reply and the error and outcome lines.
 * After UPGRADER_IDLE, Complete is posted to the loop so the log records queued before it arrive
 * first; Complete builds the outcome through UnitOutcome and ends the row. Any write failure goes
 * through GiveUp, which clears the store and the row so that later callbacks return at once.
 */
#include "batch/ControllerRecord.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "app/ExitStatus.h"
#include "batch/UnitOutcome.h"
#include "core/EventBus.h"
#include "record/ImageDigest.h"

namespace mirelo {

namespace {

// The text after this prefix is read with atoi as the percent.
constexpr std::string_view kProgressPrefix = "UPGRADE_PROGRESS=";
// The controller's outcome lines that are no error: a run that took its image, one the
// device cancelled.
constexpr std::string_view kUpdated = "Device has been updated successfully.";
constexpr std::string_view kCancelled = "Download cancelled.";

// rfind at position 0 checks only whether the text starts with the prefix.
bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

ControllerRecord::ControllerRecord(COTAUpdateToolDlg& dlg, EventLoop& loop, RecordStore* store,
                                   RecordOrigin origin, const std::string& openError)
    : m_dlg(dlg), m_loop(loop), m_store(store), m_origin(std::move(origin)) {
    if (!m_store) {
        GiveUp("cannot be opened: " + openError);
        return;
    }
    std::string error;
    const auto interrupted =
        m_store->CloseInterrupted(m_origin.station, m_origin.adapter, m_origin.utcNow(), error);
    // None means closing the open rows failed; a count above zero is told as interrupted attempts.
    if (!interrupted) {
        GiveUp("cannot be written: " + error);
    } else if (*interrupted > 0) {
        PostLog(std::to_string(*interrupted) +
                    " attempt(s) of an earlier run were left open; recorded as interrupted.",
                LOG_STATUS);
    }
    // Registers only when GiveUp above has not cleared the store.
    if (m_store) m_dlg.SetRunObserver(this);
}

ControllerRecord::~ControllerRecord() {
    // A run that ended is completed; one still going stays open, and the next start records
    // it as interrupted.
    if (m_ending) Complete();
    *m_alive = false;
    if (m_store) m_dlg.SetRunObserver(nullptr);
}

void ControllerRecord::GiveUp(const std::string& why) {
    PostLog("The upgrade record " + why + ". Runs are not recorded in this session.", LOG_ERROR);
    if (m_store) m_dlg.SetRunObserver(nullptr);
    // With no store, OnRunTaken returns at once; with no row, replies and logs are ignored.
    m_store = nullptr;
    m_row.reset();
}

void ControllerRecord::OnRunTaken(const std::string& address, const std::string& name,
                                  const std::string& imagePath) {
    // A run whose posted completion has not run yet is completed now, before its row is replaced.
    if (m_ending) Complete();
    if (!m_store) return;
    AttemptRecord row;
    row.started_at = m_origin.utcNow();
    row.station = m_origin.station;
    row.adapter = m_origin.adapter;
    row.address = address;
    // Lower case, as the record keeps addresses.
    std::transform(row.address.begin(), row.address.end(), row.address.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    row.name = name;
    std::error_code ignored;
    // Errors are ignored; the path is made absolute and normalised whatever the working directory
    // is.
    row.image_path = std::filesystem::absolute(imagePath, ignored).lexically_normal().string();
    row.image_size = static_cast<int64_t>(std::filesystem::file_size(imagePath, ignored));
    row.image_sha256 = Sha256OfFile(imagePath).value_or("");
    row.version = m_origin.version;
    std::string error;
    if (!m_store->Begin(row, error)) {
        GiveUp("cannot be written: " + error);
        return;
    }
    // The row is kept only after Begin succeeded, so every later callback works on a row the store
    // holds open.
    m_row = row;
    m_startMs = m_loop.Now();
    // -1 means no progress reported, which UnitOutcome takes as the connect phase.
    m_percent = -1;
    m_byteLength = 0;
    m_updated = false;
    m_abortRequested = false;
    m_lines.clear();
}

void ControllerRecord::OnRunReply(const std::string& line, int64_t imageByteLength) {
    if (!m_row) return;
    // Keeps the last positive length, so replies without one do not clear it.
    if (imageByteLength > 0) m_byteLength = imageByteLength;
    if (StartsWith(line, kProgressPrefix)) {
        m_percent = std::atoi(line.c_str() + kProgressPrefix.size());
    } else if (line == "OK") {
        m_updated = true;
    } else if (line == "UPGRADER_IDLE" && !m_ending) {
        // The run's last log records (its error line) are still queued behind this reply.
        m_ending = true;
        // The shared flag stops a posted call on a destroyed object; m_ending is checked again
        // because OnRunTaken or the destructor may have completed the row first.
        m_loop.Post([this, alive = m_alive] {
            if (*alive && m_ending) Complete();
        });
    }
}

void ControllerRecord::OnRunLog(const LogRecord& record) {
    if (!m_row) return;
    // Only error lines and the two outcome lines are kept, the lines UnitOutcome reads for the
    // reason and the cause.
    if (record.level == LOG_ERROR || StartsWith(record.text, kUpdated) ||
        StartsWith(record.text, kCancelled)) {
        m_lines.push_back(record.text);
    }
}

void ControllerRecord::OnRunAbortRequested() { m_abortRequested = true; }

void ControllerRecord::Complete() {
    // Cleared first, so a later posted call or destructor does not complete the same run twice.
    m_ending = false;
    if (!m_row) return;
    AttemptRecord& row = *m_row;
    row.ended_at = m_origin.utcNow();
    row.method = MethodName(m_dlg.LastMethod());
    // Success rests only on the "OK" reply; without it, the run is a failure.
    UnitOutcome outcome = UnitOutcome::Of(m_updated ? kExitOk : kExitFailed, m_lines, m_percent);
    const bool cancelled = std::any_of(m_lines.begin(), m_lines.end(), [](const std::string& l) {
        return StartsWith(l, kCancelled);
    });
    if (!m_updated && cancelled) outcome.outcome = "cancelled";
    // When both apply, aborted overrides cancelled, because it is set last.
    if (!m_updated && m_abortRequested) outcome.outcome = "aborted";
    outcome.Complete(row, m_percent, m_byteLength,
                     static_cast<double>(m_loop.Now() - m_startMs) / 1000.0);
    std::string error;
    const bool written = m_store->End(row, error);
    // The row is dropped whether or not End succeeded; a failure then gives up the record.
    m_row.reset();
    if (!written) GiveUp("cannot be written: " + error);
}

}  // namespace mirelo

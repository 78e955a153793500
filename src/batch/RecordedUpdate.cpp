/*
 * Runs one update through OneShotUpdate with the attempt row written around it. Open rows of an
 * earlier run are closed first, and a failure there returns a usage error. The runner's report
 * passes through a LineCallbackBuffer to err, to events and to the lines the outcome reads. The
 * taken callback begins the row when the device is found. After the run, the row is completed and
 * ended, and the unit and batch events follow.
 */
#include "batch/RecordedUpdate.h"

#include <cctype>
#include <filesystem>
#include <optional>

#include "app/ExitStatus.h"
#include "batch/LineCallbackBuffer.h"
#include "batch/UnitOutcome.h"
#include "record/ImageDigest.h"

namespace mirelo {

namespace {

constexpr std::string_view kProgressPrefix = "UPGRADE_PROGRESS=";

// The image as the record names it: its full path, whatever the working directory was.
std::string AbsolutePath(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::absolute(path, ignored).lexically_normal().string();
}

int64_t FileSize(const std::string& path) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(path, ignored);
    // 0 when the size cannot be read.
    return ignored ? 0 : static_cast<int64_t>(size);
}

}  // namespace

RecordedUpdate::RecordedUpdate(COTAUpdateToolDlg& dlg, EventLoop& loop, RecordStore& store,
                               const OneShotOutput& output, RecordOrigin origin,
                               BatchEvents* events)
    : m_dlg(dlg),
      m_loop(loop),
      m_store(store),
      m_output(output),
      m_origin(std::move(origin)),
      m_events(events) {}

int RecordedUpdate::Run(const UpdateRequest& request) {
    if (!CloseInterruptedAttempts(m_store, m_origin.station, m_origin.adapter, m_origin.utcNow(),
                                  m_output.err)) {
        return kExitUsage;
    }
    // The runner's report goes on to `err` line by line; its outcome and error lines also make
    // the row's outcome.
    std::vector<std::string> lines;
    LineCallbackBuffer buffer([&](const std::string& line) {
        // With events, a progress line becomes a Progress event and is not written to err. Without
        // events it goes to err but not into `lines`, so UnitOutcome never reads progress.
        const bool progress = line.rfind(kProgressPrefix, 0) == 0;
        if (progress && m_events) {
            m_events->Progress(std::atoi(line.c_str() + kProgressPrefix.size()));
            return;
        }
        m_output.err << line << "\n" << std::flush;
        if (!progress) lines.push_back(line);
    });
    std::ostream report(&buffer);
    // Only the report stream differs; the bar, verbosity and stop signal are the caller's.
    OneShotOutput teed{report, m_output.bar, m_output.verbosity, m_output.stopSignal};

    if (m_events) {
        m_events->Emit("batch_started", {{"image_path", AbsolutePath(request.image)},
                                         {"image_size", FileSize(request.image)},
                                         {"image_sha256", Sha256OfFile(request.image).value_or("")},
                                         {"station", m_origin.station},
                                         {"version", m_origin.version}});
    }
    std::optional<AttemptRecord> row;
    uint64_t startMs = 0;
    // Returns false when the row cannot be begun, with the reason written into the report.
    teed.taken = [&](const std::string& address, const std::string& name) {
        AttemptRecord begun;
        begun.started_at = m_origin.utcNow();
        begun.station = m_origin.station;
        begun.adapter = m_origin.adapter;
        begun.address = address;
        // Lower case, as the record keeps addresses.
        for (char& c : begun.address) c = static_cast<char>(std::tolower(c));
        begun.name = name;
        begun.image_path = AbsolutePath(request.image);
        begun.image_size = FileSize(request.image);
        begun.image_sha256 = Sha256OfFile(request.image).value_or("");
        begun.version = m_origin.version;
        std::string why;
        if (!m_store.Begin(begun, why)) {
            report << "The record cannot be written: " << why << "\n" << std::flush;
            return false;
        }
        // Set only after Begin succeeded, so a row exists just when the record holds an open
        // attempt.
        row = begun;
        startMs = m_loop.Now();
        if (m_events) {
            m_events->Emit("unit_seen", {{"address", begun.address}, {"name", name}});
            m_events->SetUnit(begun.address);
            m_events->Emit("unit_started", {{"name", name}, {"attempt", begun.attempt}});
        }
        return true;
    };
    OneShotUpdate runner(m_dlg, m_loop, teed);
    int status = runner.Run(request);
    // Hands on a last line without a line feed before the outcome is built from `lines`.
    buffer.Flush();
    // With no row, the device was never found and there is nothing to complete.
    if (row) {
        row->ended_at = m_origin.utcNow();
        row->method = MethodName(m_dlg.LastMethod());
        UnitOutcome::Of(status, lines, runner.LastPercent())
            .Complete(*row, runner.LastPercent(), runner.ByteLength(),
                      static_cast<double>(m_loop.Now() - startMs) / 1000.0);
        std::string why;
        if (!m_store.End(*row, why)) {
            m_output.err << "The record cannot be written: " << why << "\n" << std::flush;
            // A row that cannot be ended turns a success into a failure; any other status stays as
            // it was.
            if (status == kExitOk) status = kExitFailed;
        }
    }
    if (m_events) {
        // The run's last status-log lines are its events, before its end.
        m_dlg.FlushLog();
        if (row) m_events->UnitEnded(*row);
        m_events->SetUnit("");
        const bool updated = row && row->outcome == "updated";
        m_events->Emit("batch_ended",
                       {{"updated", updated ? 1 : 0},
                        {"skipped", 0},
                        {"failed", row && !updated ? 1 : 0},
                        {"pending", 0},
                        {"units_per_hour", updated && row->seconds > 0 ? 3600.0 / row->seconds : 0},
                        {"exit_status", status}});
    }
    return status;
}

}  // namespace mirelo

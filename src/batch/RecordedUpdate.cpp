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

}  // namespace

RecordedUpdate::RecordedUpdate(COTAUpdateToolDlg& dlg, EventLoop& loop, SqliteRecordStore& store,
                               const OneShotOutput& output, RecordOrigin origin)
    : m_dlg(dlg), m_loop(loop), m_store(store), m_output(output), m_origin(std::move(origin)) {}

int RecordedUpdate::Run(const UpdateRequest& request) {
    std::string error;
    const auto interrupted = m_store.CloseInterrupted(m_origin.station, m_origin.utcNow(), error);
    if (!interrupted) {
        m_output.err << "The record cannot be written: " << error << "\n" << std::flush;
        return kExitUsage;
    }
    if (*interrupted > 0) {
        m_output.err << *interrupted << " attempt(s) of an earlier run were left open; "
                     << "recorded as interrupted.\n";
    }
    // The runner's report goes on to `err` line by line; its outcome and error lines also make
    // the row's outcome.
    std::vector<std::string> lines;
    LineCallbackBuffer buffer([&](const std::string& line) {
        m_output.err << line << "\n" << std::flush;
        if (line.rfind(kProgressPrefix, 0) != 0) lines.push_back(line);
    });
    std::ostream report(&buffer);
    OneShotOutput teed{report, m_output.bar, m_output.verbosity, m_output.stopSignal};

    std::optional<AttemptRecord> row;
    uint64_t startMs = 0;
    teed.taken = [&](const std::string& address, const std::string& name) {
        AttemptRecord begun;
        begun.started_at = m_origin.utcNow();
        begun.station = m_origin.station;
        begun.adapter = m_origin.adapter;
        begun.address = address;
        for (char& c : begun.address) c = static_cast<char>(std::tolower(c));
        begun.name = name;
        std::error_code ignored;
        begun.image_path =
            std::filesystem::absolute(request.image, ignored).lexically_normal().string();
        begun.image_size = static_cast<int64_t>(std::filesystem::file_size(request.image, ignored));
        begun.image_sha256 = Sha256OfFile(request.image).value_or("");
        begun.version = m_origin.version;
        std::string why;
        if (!m_store.Begin(begun, why)) {
            report << "The record cannot be written: " << why << "\n" << std::flush;
            return false;
        }
        row = begun;
        startMs = m_loop.Now();
        return true;
    };
    OneShotUpdate runner(m_dlg, m_loop, teed);
    const int status = runner.Run(request);
    buffer.Flush();
    if (!row) return status;
    row->ended_at = m_origin.utcNow();
    row->method = MethodName(m_dlg.LastMethod());
    UnitOutcome::Of(status, lines, runner.LastPercent())
        .Complete(*row, runner.LastPercent(), runner.ByteLength(),
                  static_cast<double>(m_loop.Now() - startMs) / 1000.0);
    std::string why;
    if (!m_store.End(*row, why)) {
        m_output.err << "The record cannot be written: " << why << "\n" << std::flush;
        return status == kExitOk ? kExitFailed : status;
    }
    return status;
}

}  // namespace mirelo

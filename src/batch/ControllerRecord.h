#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/OTAUpdateToolDlg.h"
#include "batch/RecordedUpdate.h"
#include "record/RecordStore.h"

namespace mirelo {

// Keeps the runs an operator starts in the window in the record, as a batch keeps its units,
// so that the next batch skips a unit upgraded by hand: a row begun when the controller takes
// the device (before its connection) and completed when the run ends. The window does not stop
// for its record: one that cannot be written is said once in the status log, and the session's
// runs go on without it.
class ControllerRecord : public RunObserver {
public:
    // `store` none: the record could not be opened (`openError` says why).
    ControllerRecord(COTAUpdateToolDlg& dlg, EventLoop& loop, RecordStore* store,
                     RecordOrigin origin, const std::string& openError = "");
    ~ControllerRecord() override;
    ControllerRecord(const ControllerRecord&) = delete;
    ControllerRecord& operator=(const ControllerRecord&) = delete;

    void OnRunTaken(const std::string& address, const std::string& name,
                    const std::string& imagePath) override;
    void OnRunReply(const std::string& line, int64_t imageByteLength) override;
    void OnRunLog(const LogRecord& record) override;
    void OnRunAbortRequested() override;

private:
    void Complete();
    // Says in the status log that the record is given up, and gives it up.
    void GiveUp(const std::string& why);

    COTAUpdateToolDlg& m_dlg;
    EventLoop& m_loop;
    RecordStore* m_store;
    RecordOrigin m_origin;
    std::optional<AttemptRecord> m_row;
    uint64_t m_startMs = 0;
    int m_percent = -1;
    int64_t m_byteLength = 0;
    bool m_updated = false;
    bool m_abortRequested = false;
    // The run ended; its row is completed once the log records posted before its end came.
    bool m_ending = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::vector<std::string> m_lines;  // the run's error and outcome lines, in order
};

}  // namespace mirelo

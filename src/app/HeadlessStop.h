#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "app/OTAUpdateToolDlg.h"

namespace mirelo {

// Closes the tool without a window on SIGINT or SIGTERM. A run in progress is first aborted
// as the Abort button does and its outcome awaited (at most kAbortWaitMs), so that the outcome
// reaches the status log and any automation client; then the tool closes as the window's
// close does (the question it asks is answered Yes).
class HeadlessStop {
public:
    static constexpr uint32_t kTimerId = 0x0A13;
    static constexpr uint32_t kPollMs = 100;
    static constexpr uint32_t kAbortWaitMs = 15000;

    // `signal` is set to the signal's number by its handler.
    HeadlessStop(COTAUpdateToolDlg& dlg, EventLoop& loop, const std::atomic<int>& signal);
    ~HeadlessStop();
    HeadlessStop(const HeadlessStop&) = delete;
    HeadlessStop& operator=(const HeadlessStop&) = delete;

private:
    void OnTick();
    void Close();

    COTAUpdateToolDlg& m_dlg;
    EventLoop& m_loop;
    const std::atomic<int>& m_signal;
    std::optional<uint64_t> m_abortedAt;
};

}  // namespace mirelo

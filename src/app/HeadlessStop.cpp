/*
 * Polls the signal flag on a loop timer every kPollMs, from construction until Close or
 * destruction. On the first tick after a signal, an idle tool closes at once; otherwise the signal
 * is logged, the run is aborted and the time is kept. Later ticks close once the run has ended or
 * kAbortWaitMs has passed.
 */
#include "app/HeadlessStop.h"

#include <csignal>
#include <string>

#include "core/EventBus.h"

namespace mirelo {

HeadlessStop::HeadlessStop(COTAUpdateToolDlg& dlg, EventLoop& loop, const std::atomic<int>& signal)
    : m_dlg(dlg), m_loop(loop), m_signal(signal) {
    m_loop.SetTimer(kTimerId, kPollMs, [this] { OnTick(); });
}

HeadlessStop::~HeadlessStop() { m_loop.KillTimer(kTimerId); }

void HeadlessStop::OnTick() {
    if (m_abortedAt) {
        if (!m_dlg.UpgradeInProgress() || m_loop.Now() - *m_abortedAt >= kAbortWaitMs) Close();
        return;
    }
    const int signal = m_signal.load();
    if (signal == 0) return;
    if (!m_dlg.UpgradeInProgress()) {
        Close();
        return;
    }
    // Any signal other than SIGTERM is reported as SIGINT.
    PostLog(std::string("Interrupted by ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                ": the run is aborted.",
            LOG_ERROR);
    m_dlg.UpdateOrAbort();
    m_abortedAt = m_loop.Now();
}

void HeadlessStop::Close() {
    m_loop.KillTimer(kTimerId);
    m_dlg.OnClose();
}

}  // namespace mirelo

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "app/OTAUpdateToolDlg.h"

namespace mirelo {

// The check of a batch's unit after its update: waits for the unit to be heard again after
// its restart, has the controller check that it runs its new image, and lets it go. The whole
// step ends within kTimeoutMs, or at once on the abort signal (the unit is then not
// verified); the link is released before Run returns.
class UnitVerification {
public:
    static constexpr uint32_t kTimerId = 0x0A18;
    static constexpr uint32_t kTimeoutMs = 30000;

    UnitVerification(COTAUpdateToolDlg& dlg, EventLoop& loop, const std::atomic<int>* abortSignal);

    // Checks the unit at `address` (lower case) that the controller's last run updated.
    CheckVerdict Run(const std::string& address);

private:
    // Runs the loop until `done`, the deadline, the abort signal or the tool's end; whether
    // `done` holds.
    bool WaitFor(const std::function<bool()>& done);
    bool Aborted() const;

    COTAUpdateToolDlg& m_dlg;
    EventLoop& m_loop;
    const std::atomic<int>* m_abortSignal;
    bool m_expired = false;
};

}  // namespace mirelo

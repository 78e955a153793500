#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "app/OTAUpdateToolDlg.h"

namespace mirelo {

// What a one-shot upgrade is asked to do.
struct UpdateRequest {
    std::string image;
    std::string device;  // the Name or Address column text of the device list
    std::optional<int32_t> minVoltageMv;
    std::optional<std::string> challengeKey;  // 32 hex digits
    uint32_t scanSeconds = 10;
};

// Upgrades one device without an operator, on a controller that has started: waits for the
// host, takes the image, scans until the device is listed, selects it as the automation
// server's device selection does, presses Update and waits for the outcome and the device's
// disconnection. Progress goes to `err`, as a bar when `progressBar` is set, otherwise as
// "UPGRADE_PROGRESS=%d" lines; so does the outcome line of a failed run.
class OneShotUpdate {
public:
    enum ExitCode : int { kUpdated = 0, kFailed = 1, kUsage = 2 };

    // Timers of the runner on the loop.
    static constexpr uint32_t kScanTimerId = 0x0A11;
    static constexpr uint32_t kSettleTimerId = 0x0A12;
    // How long the device may take to drop the link after the run ended.
    static constexpr uint32_t kSettleMs = 10000;

    OneShotUpdate(COTAUpdateToolDlg& dlg, EventLoop& loop, std::ostream& err, bool progressBar);

    // Runs the upgrade and answers the exit code: kUpdated when the device was updated,
    // kUsage for an unusable request or a device that was not found in the scan time, else
    // kFailed.
    int Run(const UpdateRequest& request);

private:
    bool Prepare(const UpdateRequest& request);
    bool ScanFor(const std::string& device, uint32_t scanSeconds);
    bool Listed(const std::string& device) const;
    void OnReply(const std::string& line);
    // Waits until `done` or until `timerId` fires after `ms`; false when the loop stopped.
    bool WaitUntil(const std::function<bool()>& done, uint32_t timerId, uint32_t ms);
    int Fail(int code, const std::string& why);

    COTAUpdateToolDlg& m_dlg;
    EventLoop& m_loop;
    std::ostream& m_err;
    bool m_progressBar;
    bool m_updated = false;
    bool m_runEnded = false;
    bool m_barShown = false;
    std::string m_outcome;  // the last error line of the run, else its last line
    bool m_outcomeIsError = false;
};

}  // namespace mirelo

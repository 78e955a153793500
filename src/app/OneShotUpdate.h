#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/OTAUpdateToolDlg.h"
#include "app/TerminalProgress.h"

namespace mirelo {

// What a one-shot upgrade is asked to do.
struct UpdateRequest {
    std::string image;
    std::string device;  // an address in any letter case, or a name exactly
    std::optional<int32_t> minVoltageMv;
    std::optional<std::string> challengeKey;  // 32 hex digits
    uint32_t scanSeconds = 10;
    // How long a run may go without progress; none: 2 minutes plus the image's transfer time
    // at 15 ms per write.
    std::optional<uint32_t> timeoutSeconds;
    // Run an image whose kind does not suit the device's method (never one that is no image).
    bool force = false;
};

enum class Verbosity { Quiet, Normal, Verbose };

// Where a one-shot upgrade reports, and what may stop it.
struct OneShotOutput {
    std::ostream& err;
    // On a terminal: the bar, which shares the terminal with the status log. None: progress
    // as "UPGRADE_PROGRESS=%d" lines on `err`.
    TerminalProgress* bar = nullptr;
    // Quiet: only the outcome and its error; Verbose: the runner's own steps as well.
    Verbosity verbosity = Verbosity::Normal;
    // Set (to the signal number) by a SIGINT or SIGTERM handler; polled on the loop.
    const std::atomic<int>* stopSignal = nullptr;
    // Called with the device's address and name once it is found, before its connection; a
    // false answer ends the run as failed without connecting.
    std::function<bool(const std::string& address, const std::string& name)> taken = nullptr;
};

// Upgrades one device without an operator, on a controller that has started: checks the
// image, waits for the host, scans until the device is listed, selects it, presses Update and
// waits for the outcome and the device's disconnection. A run without progress for the
// time-out, or a stop signal, aborts the run as the Abort button does. A failed run ends with
// its most specific error line and its outcome line on `err`.
class OneShotUpdate {
public:
    // Timers of the runner on the loop.
    static constexpr uint32_t kScanTimerId = 0x0A11;
    static constexpr uint32_t kSettleTimerId = 0x0A12;
    static constexpr uint32_t kTickTimerId = 0x0A14;
    static constexpr uint32_t kStallTimerId = 0x0A19;
    // How long the device may take to drop the link after the run ended.
    static constexpr uint32_t kSettleMs = 10000;
    // How long an aborted run may take to tell its outcome.
    static constexpr uint32_t kAbortWaitMs = 15000;
    // How long the scan goes on after a name matched, for a second device of that name.
    static constexpr uint32_t kNameSettleMs = 1000;
    static constexpr uint32_t kBaseTimeoutMs = 120000;
    static constexpr uint32_t kMsPerWrite = 15;
    static constexpr uint32_t kBytesPerWrite = 20;

    OneShotUpdate(COTAUpdateToolDlg& dlg, EventLoop& loop, const OneShotOutput& output);

    // Runs the upgrade and answers its exit status (ExitStatus.h).
    int Run(const UpdateRequest& request);

    // The default time-out for an image sending `byteLength` bytes.
    static uint32_t DefaultTimeoutMs(int64_t byteLength);

    // After Run: the bytes the image sends and the last percent the run reported (-1: none).
    int64_t ByteLength() const { return m_byteLength; }
    int LastPercent() const { return m_percent; }

private:
    enum class Wait { Done, Expired, Stopped, Ended };

    int Prepare(const UpdateRequest& request);
    int FindDevice(const UpdateRequest& request);
    int RunUpgrade(uint32_t timeoutMs);
    // Aborts the run as the Abort button does, for `cause`, and waits for its end (bounded).
    void AbortRun(const std::string& cause);
    void OnReply(const std::string& line);
    void OnRecord(const LogRecord& record);
    // Waits until `done`, `ms` pass (0: no limit), a stop signal or the tool's end.
    Wait WaitFor(const std::function<bool()>& done, uint32_t timerId, uint32_t ms);
    int StopSignal() const;
    int Report(int code);
    int Fail(int code, const std::string& why);
    void Debug(const std::string& text);
    // Starts the time-out without progress anew from now.
    void ArmStallTimer();

    COTAUpdateToolDlg& m_dlg;
    EventLoop& m_loop;
    OneShotOutput m_output;
    std::string m_scratch;
    int64_t m_byteLength = 0;
    std::string m_deviceText;  // "name (address)" of the matched device
    std::string m_address;
    std::string m_name;
    bool m_running = false;
    bool m_updated = false;
    bool m_runEnded = false;
    int m_percent = -1;
    uint32_t m_timeoutMs = 0;      // how long the run may go without a new percentage
    bool m_stalled = false;        // set by the stall timer: no new percentage for m_timeoutMs
    bool m_watchingStall = false;  // while the run's main wait lasts
    std::optional<uint64_t> m_firstProgressMs;
    uint64_t m_doneMs = 0;
    std::string m_cause;               // why the runner aborted the run
    std::vector<LogRecord> m_records;  // the run's outcome and error lines
};

}  // namespace mirelo

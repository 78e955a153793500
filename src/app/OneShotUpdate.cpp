/*
 * Drives the controller window through one upgrade without an operator: it calls the methods the
 * buttons call and runs the event loop until a condition holds. Run checks the image and options,
 * waits for the BLE host, scans for the device and presses Update. It then follows the run through
 * the reply lines (progress, "OK", "UPGRADER_IDLE") and the log records. WaitFor is the only wait,
 * and a time-out, stop signal or the window's end cuts it short. A stall timer re-armed on each
 * new percentage aborts a run that stops progressing, and Report turns the result into the exit
 * status and summary.
 */
#include "app/OneShotUpdate.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/ControlIds.h"
#include "app/DeviceMatch.h"
#include "app/ExitStatus.h"
#include "app/KeyBoxText.h"
#include "core/EventBus.h"
#include "image/ImageCheck.h"

namespace mirelo {

namespace {

// The BLE host gets 10 s to become ready before the run fails as unavailable.
constexpr uint32_t kHostStartMs = 10000;
constexpr uint32_t kTickMs = 100;
constexpr std::string_view kProgressPrefix = "UPGRADE_PROGRESS=";

// The lines with which the controller ends a run, successful or not.
constexpr std::string_view kOutcomePrefixes[] = {
    "Device has been updated successfully.",
    "Image transfer failed",
    "Image transfer aborted",
    "Image download failed",
    "Download cancelled.",
    "Device connection timed out",
    "Failed to find supported OTA update methods",
};

// rfind from position 0 matches only at the start, so "Image transfer failed: ..." counts as an
// outcome.
bool IsOutcome(const std::string& text) {
    return std::any_of(std::begin(kOutcomePrefixes), std::end(kOutcomePrefixes),
                       [&](std::string_view prefix) { return text.rfind(prefix, 0) == 0; });
}

// Any signal other than SIGTERM is named SIGINT.
const char* SignalName(int signal) { return signal == SIGTERM ? "SIGTERM" : "SIGINT"; }

}  // namespace

OneShotUpdate::OneShotUpdate(COTAUpdateToolDlg& dlg, EventLoop& loop, const OneShotOutput& output)
    : m_dlg(dlg), m_loop(loop), m_output(output) {
    // The scratch path is per process, for example "mirelo-check-4242.tmp" in the temp directory,
    // or in "." when that directory cannot be found. Prepare passes it to the image check.
    std::error_code error;
    const auto temp = std::filesystem::temp_directory_path(error);
    m_scratch = ((error ? std::filesystem::path(".") : temp) /
                 ("mirelo-check-" + std::to_string(::getpid()) + ".tmp"))
                    .string();
}

uint32_t OneShotUpdate::DefaultTimeoutMs(int64_t byteLength) {
    // Writes are rounded up: 1,000 bytes make 50 writes, giving 120,000 + 50 × 15 = 120,750 ms. A
    // negative length counts as 0, and the sum is clamped to UINT32_MAX.
    const int64_t writes = (std::max<int64_t>(byteLength, 0) + kBytesPerWrite - 1) / kBytesPerWrite;
    return static_cast<uint32_t>(
        std::min<int64_t>(kBaseTimeoutMs + writes * kMsPerWrite, UINT32_MAX));
}

int OneShotUpdate::Run(const UpdateRequest& request) {
    if (const int status = Prepare(request); status != kExitOk) return status;
    const uint32_t timeoutMs =
        request.timeoutSeconds ? *request.timeoutSeconds * 1000 : DefaultTimeoutMs(m_byteLength);
    Debug("image: " + std::to_string(m_byteLength) + " bytes to send; time-out " +
          std::to_string(timeoutMs / 1000) + " s without progress");
    // The empty callback gives the loop a task every 100 ms, so the waits' conditions, the stop
    // signal among them, are checked again even when nothing else happens.
    m_loop.SetTimer(kTickTimerId, kTickMs, [] {});
    int status = kExitOk;
    const Wait host =
        WaitFor([this] { return !m_dlg.HardwareNotReady(); }, kSettleTimerId, kHostStartMs);
    // A stop signal gives the signal's status. A host that stays not ready, or a window that ends,
    // gives unavailable.
    if (host == Wait::Stopped) {
        status = ExitStatusForSignal(StopSignal());
    } else if (host != Wait::Done) {
        status = Fail(kExitUnavailable, "The BLE host did not become ready.");
    } else {
        status = FindDevice(request);
        // The taken callback may refuse the device. The scan, still running after a single match,
        // is then stopped.
        if (status == kExitOk && m_output.taken && !m_output.taken(m_address, m_name)) {
            m_dlg.StopScan();
            status = kExitFailed;
        }
        if (status == kExitOk) status = RunUpgrade(timeoutMs);
    }
    m_loop.KillTimer(kTickTimerId);
    return status;
}

int OneShotUpdate::Prepare(const UpdateRequest& request) {
    // The check also fills m_byteLength, which the default time-out and the summary's rate use.
    if (const auto problem = ImageCheck::NotAnImage(request.image, m_scratch, &m_byteLength)) {
        // A path that names no file is a mistyped command line; a file that is no image is
        // refused work.
        const bool usage = *problem == "no such file" || *problem == "is a directory";
        return Fail(usage ? kExitUsage : kExitFailed,
                    "--image: " + request.image + ": " + *problem);
    }
    // The key must be exactly 32 characters and pass the key-text check.
    if (request.challengeKey &&
        (request.challengeKey->size() != 32 || !IsValidKeyText(*request.challengeKey))) {
        return Fail(kExitUsage, "--challenge-key: expected 32 hex digits");
    }
    if (request.minVoltageMv && *request.minVoltageMv < 0) {
        return Fail(kExitUsage, "--min-voltage: expected millivolts, 0 or more");
    }
    m_dlg.SetImagePath(request.image);
    // force off makes the window refuse an image that does not suit the device's method.
    m_dlg.SetRefuseMismatchedImages(!request.force);
    if (request.minVoltageMv) {
        m_dlg.Model().SetText(IDC_MIN_VOLTAGE, std::to_string(*request.minVoltageMv));
    }
    if (request.challengeKey) {
        // The box is clicked only while unchecked, and the key goes through the box-edit handler
        // as if typed.
        if (!m_dlg.Model().Control(IDC_CHALLENGE_RESPONSE).checked) {
            m_dlg.OnChallengeResponseClicked();
        }
        m_dlg.OnKeyBoxEdited(*request.challengeKey);
    }
    return kExitOk;
}

int OneShotUpdate::FindDevice(const UpdateRequest& request) {
    // The lambda is evaluated again on each call because the scan keeps adding rows.
    const auto matches = [&] { return DeviceMatch::Rows(m_dlg.Model().Rows(), request.device); };
    m_dlg.ToggleScan();
    // With the default 10 s the limit is 10,000 ms. scanSeconds 0 gives WaitFor no limit.
    Wait wait =
        WaitFor([&] { return !matches().empty(); }, kScanTimerId, request.scanSeconds * 1000);
    // An address names one device; a name may be shared by a second one heard a little later.
    if (wait == Wait::Done && !matches().empty() &&
        m_dlg.Model().Rows()[matches().front()].name == request.device) {
        // The condition is never true, so this runs the full second unless a stop or the window's
        // end comes first. Only a stop changes the result.
        if (WaitFor([] { return false; }, kScanTimerId, kNameSettleMs) == Wait::Stopped) {
            wait = Wait::Stopped;
        }
    }
    const auto found = matches();
    const auto& rows = m_dlg.Model().Rows();
    // A stop is checked before the match count, so an interrupted scan is never reported as not
    // found.
    if (wait == Wait::Stopped) {
        m_dlg.StopScan();
        return ExitStatusForSignal(StopSignal());
    }
    // With a single match the scan keeps running. UpdateOrAbort stops it when the run starts.
    if (found.size() != 1) m_dlg.StopScan();
    if (found.empty()) {
        std::string why = "Device \"" + request.device + "\" was not found.";
        // For example: Device "X" was not found. Devices heard: A, B.
        if (rows.empty()) why += " No device was heard.";
        for (size_t i = 0; i < rows.size(); ++i) {
            why += (i == 0 ? " Devices heard: " : ", ") + DeviceMatch::Describe(rows[i]);
        }
        return Fail(kExitNotFound, rows.empty() ? why : why + ".");
    }
    if (found.size() > 1) {
        std::string why = "Device \"" + request.device + "\" is ambiguous:";
        for (size_t i = 0; i < found.size(); ++i) {
            why += (i == 0 ? " " : ", ") + rows[found[i]].address;
        }
        return Fail(kExitNotFound, why + ". Give the address.");
    }
    m_deviceText = DeviceMatch::Describe(rows[found.front()]);
    m_address = rows[found.front()].address;
    m_name = rows[found.front()].name;
    Debug("device: " + m_deviceText);
    // The device is selected by its address, which a second row with the same name cannot share.
    m_dlg.SelectDeviceByText(rows[found.front()].address);
    return kExitOk;
}

int OneShotUpdate::RunUpgrade(uint32_t timeoutMs) {
    // Both hooks act only while m_running is true. They are removed once the run is over.
    m_dlg.SetAtReplySink([this](const std::string& line) {
        if (m_running) OnReply(line);
    });
    m_dlg.SetLogRecordObserver([this](const LogRecord& record) {
        if (m_running) OnRecord(record);
    });
    // The stall timer is armed before Update is pressed, so a run that reports no progress at all
    // also times out.
    m_running = true;
    m_timeoutMs = timeoutMs;
    m_watchingStall = true;
    ArmStallTimer();
    m_dlg.UpdateOrAbort();
    int status = kExitOk;
    // The wait looks at the clock through the stall timer only: it is asked after every task,
    // several times per write.
    const Wait wait = WaitFor([this] { return m_runEnded || m_stalled; }, 0, 0);
    m_watchingStall = false;
    m_loop.KillTimer(kStallTimerId);
    if (wait == Wait::Stopped) {
        const int signal = StopSignal();
        status = ExitStatusForSignal(signal);
        AbortRun(std::string("Interrupted by ") + SignalName(signal) + ": the run was aborted.");
    } else if (!m_runEnded && wait == Wait::Done) {
        status = kExitFailed;
        AbortRun("No progress for " + std::to_string(timeoutMs / 1000) +
                 " s: the run was aborted.");
    }
    // The run is over; the device drops the link when it restarts or is let go.
    WaitFor(
        [this] {
            const CBLEInterface* ble = m_dlg.BleInterface();
            return !ble || ble->State() == ConnectionState::Idle ||
                   ble->State() == ConnectionState::NotReady;
        },
        kSettleTimerId, kSettleMs);
    // Log records reach the observer as posted tasks: the run's last ones (its error line) may
    // still be queued behind the replies that told its end. The flag is shared, since a tool
    // that closes meanwhile leaves the marker queued.
    const auto drained = std::make_shared<bool>(false);
    m_loop.Post([drained] { *drained = true; });
    // The marker runs after every task already queued, unless the window ends first.
    m_loop.RunUntil([&] { return *drained || m_dlg.Ended(); });
    m_running = false;
    m_dlg.SetAtReplySink(nullptr);
    m_dlg.SetLogRecordObserver(nullptr);
    if (m_output.bar) m_output.bar->End();
    // A status from a stop or a stall wins. Otherwise success needs the "OK" reply.
    if (status != kExitOk) return Report(status);
    return Report(m_updated ? kExitOk : kExitFailed);
}

void OneShotUpdate::AbortRun(const std::string& cause) {
    // Setting m_cause first makes StopSignal answer 0, so the same signal does not cut short the
    // wait below.
    m_cause = cause;
    PostLog(cause, LOG_ERROR);
    // Abort is pressed only while the window still has a run in progress. The wait is bounded by
    // kAbortWaitMs.
    if (m_dlg.UpgradeInProgress()) m_dlg.UpdateOrAbort();
    WaitFor([this] { return m_runEnded; }, kSettleTimerId, kAbortWaitMs);
}

void OneShotUpdate::OnReply(const std::string& line) {
    if (m_output.verbosity == Verbosity::Verbose) Debug("reply: " + line);
    if (line.rfind(kProgressPrefix, 0) == 0) {
        int percent = 0;
        // "UPGRADE_PROGRESS=42" gives 42. If the digits cannot be parsed, percent stays 0.
        std::from_chars(line.data() + kProgressPrefix.size(), line.data() + line.size(), percent);
        const uint64_t now = m_loop.Now();
        const bool first = !m_firstProgressMs;
        if (first) m_firstProgressMs = now;
        // Only the first report or a new percentage re-arms the stall timer. A repeated percentage
        // does not count as progress.
        const bool changed = first || percent != m_percent;
        if (changed) ArmStallTimer();
        m_percent = percent;
        // The engines report every write; the terminal hears only a new percentage.
        if (m_output.verbosity == Verbosity::Quiet || !changed) return;
        if (!m_output.bar) {
            m_output.err << line << "\n" << std::flush;
        } else {
            // The bar begins on the first progress report, with the matched device and the byte
            // count.
            if (now == *m_firstProgressMs) m_output.bar->Begin(m_deviceText, m_byteLength);
            m_output.bar->Update(percent, now - *m_firstProgressMs);
        }
    } else if (line == "OK") {
        // "OK" marks success and the time used for the rate. "UPGRADER_IDLE" ends the main wait.
        m_updated = true;
        m_doneMs = m_loop.Now();
    } else if (line == "UPGRADER_IDLE") {
        m_runEnded = true;
    }
}

void OneShotUpdate::OnRecord(const LogRecord& record) {
    // The summary reads only outcome and error lines; the engines' status lines (one per write
    // for the VM upgrade) are not kept.
    if (record.level == LOG_ERROR || IsOutcome(record.text)) m_records.push_back(record);
}

void OneShotUpdate::ArmStallTimer() {
    // Progress reported after the wait (during the abort or the settle) arms nothing.
    if (!m_watchingStall) return;
    // A time-out of 0 marks the run as stalled at once.
    if (m_timeoutMs == 0) {
        m_stalled = true;
        return;
    }
    // A window-style timer repeats; the wait it ends kills it.
    m_loop.SetTimer(kStallTimerId, m_timeoutMs, [this] { m_stalled = true; });
}

OneShotUpdate::Wait OneShotUpdate::WaitFor(const std::function<bool()>& done, uint32_t timerId,
                                           uint32_t ms) {
    bool expired = false;
    // The timer is killed before returning, so its callback never outlives the local it sets.
    if (ms) m_loop.SetTimer(timerId, ms, [&] { expired = true; });
    m_loop.RunUntil([&] { return done() || expired || m_dlg.Ended() || StopSignal() != 0; });
    if (ms) m_loop.KillTimer(timerId);
    // Done is tested first, so a condition met together with a signal still counts as done.
    if (done()) return Wait::Done;
    if (StopSignal() != 0) return Wait::Stopped;
    return m_dlg.Ended() ? Wait::Ended : Wait::Expired;
}

int OneShotUpdate::StopSignal() const {
    // A stop already acted on (the run aborted for it) stops nothing more.
    if (!m_output.stopSignal || !m_cause.empty()) return 0;
    return m_output.stopSignal->load();
}

int OneShotUpdate::Report(int code) {
    if (code == kExitOk) {
        if (m_output.verbosity == Verbosity::Quiet) return code;
        // 1,000,000 bytes over 50,000 ms report "updated in 50 s, 20,000 B/s". The at-least-1 ms
        // floor keeps the division defined when no progress time was recorded.
        const uint64_t ms = std::max<uint64_t>(m_doneMs - m_firstProgressMs.value_or(m_doneMs), 1);
        m_output.err << m_deviceText << " updated in " << (ms + 500) / 1000 << " s, "
                     << TerminalProgress::Grouped(
                            static_cast<int64_t>(static_cast<uint64_t>(m_byteLength) * 1000 / ms))
                     << " B/s\n"
                     << std::flush;
        return code;
    }
    // The run's most specific error line (the cause the runner aborted it for, else the last
    // line at error level before the outcome), then the outcome line.
    const auto outcome = std::find_if(m_records.rbegin(), m_records.rend(),
                                      [](const LogRecord& r) { return IsOutcome(r.text); });
    std::string error = m_cause;
    // The search starts at the outcome and skips it, so it finds the last error line recorded
    // before the outcome.
    for (auto it = outcome; error.empty() && it != m_records.rend(); ++it) {
        if (it != outcome && it->level == LOG_ERROR) error = it->text;
    }
    // With no outcome line at all, the last error line of the run is used.
    if (error.empty() && outcome == m_records.rend()) {
        for (auto it = m_records.rbegin(); error.empty() && it != m_records.rend(); ++it) {
            if (it->level == LOG_ERROR) error = it->text;
        }
    }
    if (!error.empty()) m_output.err << error << "\n";
    // The outcome is printed unless it is the same text as the error. With neither, a fixed line
    // says the upgrade did not finish.
    if (outcome != m_records.rend() && outcome->text != error) {
        m_output.err << outcome->text << "\n";
    } else if (error.empty()) {
        m_output.err << "The upgrade did not finish.\n";
    }
    m_output.err << std::flush;
    return code;
}

int OneShotUpdate::Fail(int code, const std::string& why) {
    m_output.err << why << "\n" << std::flush;
    return code;
}

void OneShotUpdate::Debug(const std::string& text) {
    // Debug lines are not flushed themselves. The next reported line flushes them.
    if (m_output.verbosity == Verbosity::Verbose) m_output.err << "debug: " << text << "\n";
}

}  // namespace mirelo

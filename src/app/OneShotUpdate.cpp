#include "app/OneShotUpdate.h"

#include <filesystem>
#include <memory>
#include <string_view>

#include "app/ControlIds.h"
#include "app/KeyBoxText.h"

namespace mirelo {

namespace {

constexpr uint32_t kHostStartMs = 10000;
constexpr std::string_view kProgressPrefix = "UPGRADE_PROGRESS=";
constexpr int kBarWidth = 20;

}  // namespace

OneShotUpdate::OneShotUpdate(COTAUpdateToolDlg& dlg, EventLoop& loop, std::ostream& err,
                             bool progressBar)
    : m_dlg(dlg), m_loop(loop), m_err(err), m_progressBar(progressBar) {}

int OneShotUpdate::Run(const UpdateRequest& request) {
    if (!Prepare(request)) return kUsage;
    if (!WaitUntil([this] { return !m_dlg.HardwareNotReady(); }, kSettleTimerId, kHostStartMs)) {
        return Fail(kFailed, "The BLE host did not become ready.");
    }
    if (!ScanFor(request.device, request.scanSeconds)) {
        m_dlg.StopScan();
        return Fail(kUsage, "Device \"" + request.device + "\" was not found.");
    }
    m_dlg.SelectDeviceByText(request.device);

    bool running = false;
    m_dlg.SetAtReplySink([this, &running](const std::string& line) {
        if (running) OnReply(line);
    });
    m_dlg.SetLogRecordObserver([this, &running](const LogRecord& record) {
        if (!running || (m_outcomeIsError && record.level != LOG_ERROR)) return;
        m_outcome = record.text;
        m_outcomeIsError = record.level == LOG_ERROR;
    });
    running = true;
    m_dlg.UpdateOrAbort();
    WaitUntil([this] { return m_runEnded; }, 0, 0);
    // The run is over; the device drops the link when it restarts or is let go.
    WaitUntil(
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
    WaitUntil([drained] { return *drained; }, 0, 0);
    running = false;
    m_dlg.SetAtReplySink(nullptr);
    m_dlg.SetLogRecordObserver(nullptr);
    if (m_barShown) m_err << "\n";
    if (m_updated) return kUpdated;
    return Fail(kFailed, m_outcome.empty() ? "The upgrade did not finish." : m_outcome);
}

bool OneShotUpdate::Prepare(const UpdateRequest& request) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(request.image, error)) {
        Fail(kUsage, "--image: " + request.image + ": no such file");
        return false;
    }
    if (request.challengeKey &&
        (request.challengeKey->size() != 32 || !IsValidKeyText(*request.challengeKey))) {
        Fail(kUsage, "--challenge-key: expected 32 hex digits");
        return false;
    }
    if (request.minVoltageMv && *request.minVoltageMv < 0) {
        Fail(kUsage, "--min-voltage: expected millivolts, 0 or more");
        return false;
    }
    m_dlg.SetImagePath(request.image);
    if (request.minVoltageMv) {
        m_dlg.Model().SetText(IDC_MIN_VOLTAGE, std::to_string(*request.minVoltageMv));
    }
    if (request.challengeKey) {
        if (!m_dlg.Model().Control(IDC_CHALLENGE_RESPONSE).checked) {
            m_dlg.OnChallengeResponseClicked();
        }
        m_dlg.OnKeyBoxEdited(*request.challengeKey);
    }
    return true;
}

bool OneShotUpdate::ScanFor(const std::string& device, uint32_t scanSeconds) {
    m_dlg.ToggleScan();
    return WaitUntil([&] { return Listed(device); }, kScanTimerId, scanSeconds * 1000);
}

bool OneShotUpdate::Listed(const std::string& device) const {
    for (const auto& row : m_dlg.Model().Rows()) {
        if (row.name == device || row.address == device) return true;
    }
    return false;
}

void OneShotUpdate::OnReply(const std::string& line) {
    if (line.rfind(kProgressPrefix, 0) == 0) {
        if (!m_progressBar) {
            m_err << line << "\n" << std::flush;
            return;
        }
        const int percent = std::stoi(line.substr(kProgressPrefix.size()));
        const int filled = percent * kBarWidth / 100;
        m_err << "\r[" << std::string(static_cast<size_t>(filled), '#')
              << std::string(static_cast<size_t>(kBarWidth - filled), ' ') << "] " << percent << "%"
              << std::flush;
        m_barShown = true;
    } else if (line == "OK") {
        m_updated = true;
    } else if (line == "UPGRADER_IDLE") {
        m_runEnded = true;
    }
}

bool OneShotUpdate::WaitUntil(const std::function<bool()>& done, uint32_t timerId, uint32_t ms) {
    bool expired = false;
    if (ms) m_loop.SetTimer(timerId, ms, [&] { expired = true; });
    m_loop.RunUntil([&] { return done() || expired || m_dlg.Ended(); });
    if (ms) m_loop.KillTimer(timerId);
    return done();
}

int OneShotUpdate::Fail(int code, const std::string& why) {
    m_err << why << "\n" << std::flush;
    return code;
}

}  // namespace mirelo

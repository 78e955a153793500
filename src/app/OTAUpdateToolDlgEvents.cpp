// The event bus records: the event table, log records and the log drain.

#include <cstdio>

#include "app/ControlIds.h"
#include "app/OTAUpdateToolDlg.h"
#include "core/EventBus.h"
#include "core/LogLine.h"
#include "core/TextFormat.h"

namespace mirelo {

namespace {

// The box is trimmed by this many lines once it holds more than kMaxLogLines lines or comes
// within kLogLimitMargin characters of its limit.
constexpr size_t kMaxLogLines = 23999;
constexpr size_t kLogLimitMargin = 385;
// Trimming happens at most once per drain, so a single drain removes at most 100 lines, however
// far past the limits the box is.
constexpr size_t kTrimLines = 100;

// std::get_if matches the exact type only, so a payload of another type, or none, yields the
// fallback rather than a converted value.
template <class T>
T DataOr(const EventData& data, T fallback) {
    const T* value = std::get_if<T>(&data);
    return value ? *value : fallback;
}

}  // namespace

// Event records go to the event table; any other record is handled as a log record.
void COTAUpdateToolDlg::OnOtaNotify(NotifyRecord& record) {
    if (const auto* event = std::get_if<EventRecord>(&record)) {
        OnEvent(*event);
    } else {
        OnLogRecord(std::get<LogRecord>(record));
    }
}

void COTAUpdateToolDlg::OnEvent(const EventRecord& record) {
    const EventData& data = record.data;
    // Null when the payload is not a DeviceEntry; the device cases then do nothing.
    const auto* entry = std::get_if<DeviceEntry>(&data);
    switch (record.code) {
        case EV_DEVICE_FOUND:
            if (entry) OnDeviceFound(*entry);
            break;
        case EV_CONNECTION_STATE:
            OnConnectionState(data);
            break;
        case EV_DEVICE_BONDED:
            if (entry) OnDeviceBonded(*entry);
            break;
        case EV_HARDWARE_NOT_READY:
            PostLog("Hardware is not ready. Restart the application and try again.", LOG_ERROR);
            break;
        case EV_ENCRYPTION_FAILED:
            PostLog("Encryption failed.", LOG_ERROR);
            break;
        case EV_AES_LIBRARY:
            OnAesLibrary(DataOr(data, false));
            break;
        case EV_HARDWARE_READY:
            OnHardwareReady();
            break;
        case EV_DEVICE_DEBONDED:
            if (entry) OnDeviceDebonded(*entry);
            break;
        case EV_UPGRADE_STATUS:
            if (const auto* status = std::get_if<UpgradeStatus>(&data)) OnUpgradeStatus(*status);
            break;
        case EV_SET_OTA_MODE_RESULT:
            // A nonzero result is a failure; a missing payload reads as 0 and logs nothing.
            if (DataOr<int32_t>(data, 0) != 0) PostLog("Failed to set the OTA mode.", LOG_ERROR);
            break;
        case EV_SET_APP_POSITION_RESULT:
            if (const int32_t result = DataOr<int32_t>(data, 0); result != 0) {
                PostLog(
                    Format("Failed to set the current application position (code = %d).", result),
                    LOG_ERROR);
            }
            break;
        case EV_APP_POSITION:
            PostLog(Format("Current application position is %d.", DataOr<uint8_t>(data, 0)),
                    LOG_INFO);
            break;
        case EV_CHALLENGE_RESULT:
            // Here 0 means the confirmation failed, unlike the result codes above, where 0 means
            // success.
            if (DataOr<int32_t>(data, 0) == 0) {
                PostLog("Challenge-Response confirmation failed", LOG_ERROR);
            }
            break;
        case EV_OTA_VERSION:
            PostLog(Format("Connected to OTA version %d.", DataOr<uint8_t>(data, 0)), LOG_INFO);
            break;
        case EV_READ_ADDRESS_FAILED:
            PostLog("Failed to read the Bluetooth address of device.", LOG_ERROR);
            break;
        case EV_BOOTLOADER_READY:
            // Ignored unless the device earlier reported bootloader mode through EV_OTA_MODE.
            if (m_nOtaMode == OTA_MODE_BOOTLOADER) OnBootloaderReady();
            break;
        case EV_KEY_MERGE_FAILED:
            PostLog("Failed to merge the image and key file.", LOG_ERROR);
            // A failed merge leaves nothing to send, so the run ends at once.
            EndUpgradeRun();
            break;
        case EV_OTA_MODE:
            OnOtaMode(DataOr<uint8_t>(data, 0));
            break;
        case EV_CHECK_DONE:
            OnCheckDone(DataOr<int32_t>(data, 0));
            break;
        default:
            // EV_SCAN_STARTED, EV_APP_POSITION_UNSUPPORTED and unknown codes: nothing to do.
            break;
    }
}

void COTAUpdateToolDlg::OnLogRecord(const LogRecord& record) {
    // The observers receive every record before it is formatted, whether or not file logging is
    // on.
    if (m_logObserver) m_logObserver(record);
    if (m_runObserver) m_runObserver->OnRunLog(record);
    const std::string line = FormatLogLine(m_services.clock.Now(), record.level, record.text);
    // The file gets each line as soon as it is handled. The box gets it later, when DrainLog runs.
    if (m_bLogToText && m_logFile) {
        std::fprintf(m_logFile, "%s\n", line.c_str());
        std::fflush(m_logFile);
    }
    std::lock_guard lock(m_logLock);
    // Appending is done under m_logLock, the same lock DrainLog holds while it moves the text into
    // the box and clears it.
    m_strPendingLog += line;
    m_strPendingLog += '\n';
}

void COTAUpdateToolDlg::FlushLog() {
    // Records are tasks of the loop in posting order: a task posted now runs after them.
    bool reached = false;
    m_loop.Post([&reached] { reached = true; });
    // RunUntil keeps handling tasks until the marker has run; only then does DrainLog see the text
    // those earlier records added.
    m_loop.RunUntil([&reached] { return reached; });
    DrainLog();
}

void COTAUpdateToolDlg::DrainLog() {
    std::lock_guard lock(m_logLock);
    if (m_strPendingLog.empty()) return;
    const CLogBox& box = m_model.Log();
    // The margin leaves room for the new text. For example, with a limit of 100000, a box holding
    // 99615 characters is trimmed before appending.
    if (box.LineCount() > kMaxLogLines || box.Length() + kLogLimitMargin >= box.Limit()) {
        m_model.DeleteFirstLogLines(kTrimLines);
    }
    m_model.AppendLog(m_strPendingLog);
    m_strPendingLog.clear();
}

// Linear search for an exact text match; the first matching row wins.
std::optional<size_t> COTAUpdateToolDlg::FindRow(const std::string& addressText) const {
    const auto& rows = m_model.Rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].address == addressText) return i;
    }
    return std::nullopt;
}

bool COTAUpdateToolDlg::IsDeviceListed(const std::string& addressText) const {
    return FindRow(addressText).has_value();
}

void COTAUpdateToolDlg::OnDeviceFound(const DeviceEntry& entry) {
    // A device seen again only has its name refreshed, so no duplicate rows appear.
    if (const auto row = FindRow(AddressToText(entry.address))) {
        m_model.SetRowName(*row, entry.name);
    } else {
        m_model.InsertRow(entry);
    }
}

void COTAUpdateToolDlg::OnDeviceBonded(const DeviceEntry& entry) {
    if (!IsDeviceListed(AddressToText(entry.address))) m_model.InsertRow(entry);
}

void COTAUpdateToolDlg::OnDeviceDebonded(const DeviceEntry& entry) {
    const auto row = FindRow(AddressToText(entry.address));
    if (!row) return;
    // Compares the optional selection with the optional row, so no selection never matches.
    const bool selected = m_model.Selection() == row;
    m_model.RemoveRow(*row);
    // Without its row the selection is gone; during a run the run's end sets the buttons.
    if (selected && !m_bUpgradeInProgress) EnableSelectionButtons();
}

void COTAUpdateToolDlg::OnAesLibrary(bool found) {
    // EndUpgradeRun reads this flag to decide whether to enable the challenge-response controls
    // again.
    m_bAesAvailable = found;
    if (found) {
        PostLog(std::string("Found encryption file \"") + CBLEInterface::kAesModuleName + "\".",
                LOG_INFO);
        return;
    }
    PostLog(std::string("Encryption file \"") + CBLEInterface::kAesModuleName +
                "\" could not be found. The Challenge-response mechanism has been disabled.",
            LOG_WARNING);
    EnableKeyControls(false);
    m_model.Enable(IDC_CHALLENGE_RESPONSE, false);
}

void COTAUpdateToolDlg::OnHardwareReady() {
    PostLog("Hardware is ready.", LOG_INFO);
    // Cleared here because a suspend set it; until then OnDeviceChange ignores device
    // notifications.
    m_bHardwareNotReady = 0;
    // An engine left from before the host restarted has no link any more: drop it rather than
    // leave it registered with the connection manager.
    DropEngine();
}

}  // namespace mirelo

// Start-up, settings and the status log text file.

#include <cstdio>
#include <filesystem>

#include "app/ControlIds.h"
#include "app/OTAUpdateToolDlg.h"
#include "core/EventBus.h"
#include "core/ProductText.h"
#include "core/TextFormat.h"

namespace mirelo {

namespace {

// Longest image path read back from the settings.
constexpr size_t kImagePathMaxLength = 259;
// Longest key text read back from the settings.
constexpr size_t kKeyTextMaxLength = 255;

std::string LogFileName(const LocalTime& t) {
    // Fields run day, month, two-digit year, hour, minute, second, each zero-padded to two digits,
    // so files opened in different seconds get different names.
    return Format("OTAUpgradeLog_%02d%02d%02d%02d%02d%02d.log", t.day, t.month, t.year % 100,
                  t.hour, t.minute, t.second);
}

}  // namespace

bool COTAUpdateToolDlg::OnInitDialog() {
    // Settings come first; loading them may already open the log file and fill the key box. The
    // key stays open until it is closed below.
    const bool settingsOpen = LoadSettings();

    if (m_services.singleInstance && !m_services.instanceLock.Acquire(kInstanceMutexName)) {
        m_prompts.ShowMessage(
            "Another instance of the Vornik Mirelo Over-the-Air Upgrader application is already "
            "running",
            kMessageCaption, PromptIcon::None);
        EndDialog(0);
        return false;
    }

    PostLog("Initialising the tool...", LOG_STATUS);

    if (!StartHardware()) {
        // The settings key opened by LoadSettings is closed on this path as well.
        m_services.settings.CloseKey();
        EndDialog(0);
        return false;
    }

    if (settingsOpen) {
        // The image path is read only when the key opened; otherwise it keeps its current value.
        m_strImagePath =
            m_services.settings.ReadString("Image Path", kImagePathMaxLength).value_or("");
    }
    m_model.SetText(IDC_IMAGE_PATH, m_strImagePath);
    m_imageFile.SetPath(m_strImagePath);

    m_services.settings.CloseKey();
    m_model.SetProgress(0);

    m_pActiveEngine = nullptr;
    if (m_services.automation) m_services.automation->StartAtServer(*this);
    LogKeyDatabase();
    m_model.SetLogLimit(kLogLimit);

    // Every 100 ms, text collected by OnLogRecord is moved into the box.
    m_loop.SetTimer(LOG_TIMER_ID, 100, [this] { DrainLog(); });
    m_nLogTimer = LOG_TIMER_ID;
    return true;
}

void COTAUpdateToolDlg::LogKeyDatabase() {
    const std::filesystem::path path = m_services.keyDatabase.empty()
                                           ? CCsKeysInfo::DefaultDatabasePath()
                                           : std::filesystem::path(m_services.keyDatabase);
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    // If the absolute path cannot be formed, the path is used as given.
    const std::string fullPath = (error ? path : absolute.lexically_normal()).string();
    // A file that cannot be loaded is named in the warning the database posts itself.
    CCsKeysInfo database;
    // The database is loaded only to report it; the local object is discarded afterwards.
    if (database.LoadDatabase(fullPath) == CsKeyResult::Ok) {
        PostLog("Key database loaded from " + fullPath + ".", LOG_STATUS);
    }
}

bool COTAUpdateToolDlg::LoadSettings() {
    // Without a key every value keeps its default.
    const bool opened = m_services.settings.OpenKey(m_strSettingsKey);
    auto number = [&](const char* name) {
        return opened ? m_services.settings.ReadNumber(name).value_or(0) : 0;
    };

    m_bLogToText = number("LogToText");
    if (m_bLogToText == 1) OpenLogFile();

    const auto storedKey =
        opened ? m_services.settings.ReadString("SecretKey", kKeyTextMaxLength) : std::nullopt;
    // Without a stored key, the default becomes the accepted key before the box is written.
    if (!storedKey) m_strKey = kDefaultKey;
    // A stored key reaches m_strKey only through the box's check; text the check rejects is
    // replaced by m_strKey.
    WriteKeyBox(storedKey.value_or(kDefaultKey));

    m_model.SetText(IDC_MIN_VOLTAGE, "0");

    m_bChallengeResponse = number("Challenge-Response");
    m_model.SetChecked(IDC_CHALLENGE_RESPONSE, m_bChallengeResponse == 1);
    EnableKeyControls(m_bChallengeResponse == 1);

    m_bMITM = number("MITM Protection");
    m_model.SetChecked(IDC_MITM, m_bMITM == 1);

    m_bLogPravel = number("LogPravel");
    return opened;
}

void COTAUpdateToolDlg::SaveSettings() {
    auto& settings = m_services.settings;
    // With keepSettings set, nothing is written, but the cleanup below still runs.
    if (!m_services.keepSettings && settings.OpenKey(m_strSettingsKey)) {
        settings.WriteString("Image Path", m_strImagePath);
        settings.WriteNumber("LogToText", m_bLogToText);
        settings.WriteNumber("LogPravel", m_bLogPravel);
        // The key saved is the box's text, not m_strKey.
        settings.WriteString("SecretKey", m_model.Control(IDC_KEY).text);
        settings.WriteNumber("Challenge-Response", m_bChallengeResponse);
        settings.CloseKey();
    }
    if (m_bLogToText) CloseLogFile();
    StopScan();
    m_model.ClearRows();
}

void COTAUpdateToolDlg::OpenLogFile() {
    CloseLogFile();
    const auto path = m_services.logDirectory / LogFileName(m_services.clock.Now());
    // When the file cannot be made, lines go to the log box only.
    m_logFile = std::fopen(path.c_str(), "w+");
}

void COTAUpdateToolDlg::CloseLogFile() {
    if (m_logFile) std::fclose(m_logFile);
    m_logFile = nullptr;
}

}  // namespace mirelo

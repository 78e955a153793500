#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/AppServices.h"
#include "app/DeviceCheck.h"
#include "app/DialogModel.h"
#include "app/RunObserver.h"
#include "ble/BLEInterface.h"
#include "ble/DongleCheck.h"
#include "core/OtaNotify.h"
#include "engine/EngineTimer.h"
#include "engine/bootloader/VornikOTA.h"
#include "engine/vmupgrade/TALUVMUpgrade.h"
#include "image/ImageCheck.h"
#include "image/ImageFileHandler.h"

namespace mirelo {

// The controller of the tool, free of any toolkit. It owns the dialog model, the connection
// manager, the image file holder and at most one active upgrade engine, and turns the
// operator's input, the automation commands, the host's reports and the event bus records
// into the workflow: select image, scan, select device, Update, connect, choose the upgrade
// method, run, finish. Everything runs on the loop thread.
class COTAUpdateToolDlg : public IEngineTimer {
public:
    static constexpr const char* kDefaultKey = "3c9a5e17b2f04d68a1c7e92f50d4b863";
    static constexpr const char* kSettingsKeyBase =
        "Software\\Vornik Labs\\Vornik Mirelo Over-the-Air Updater\\";
    static constexpr const char* kInstanceMutexName = "{68730F6C-4BE3-420c-8CBF-05B5CC860060}";
    static constexpr size_t kLogLimit = 9240000;
    // Results the dialog ends with.
    static constexpr int IDCANCEL = 2;

    // `version` is the program version ("3.0.0.5"); ", " in it is read as ".".
    COTAUpdateToolDlg(const AppServices& services, const std::string& version);
    // Drops the engine and the connection manager, which stops the host.
    ~COTAUpdateToolDlg() override;
    COTAUpdateToolDlg(const COTAUpdateToolDlg&) = delete;
    COTAUpdateToolDlg& operator=(const COTAUpdateToolDlg&) = delete;

    // --- start-up and close (OTAUpdateToolDlgStartup.cpp, OTAUpdateToolDlgRun.cpp) ---

    // Loads the settings, refuses a second copy, starts the hardware and the log timer. False
    // when the tool ended itself (second copy, hardware start failure); the dialog has ended.
    bool OnInitDialog();
    // The window's close command: asks while a download runs, then drops the run, saves the
    // settings and ends the dialog.
    void OnClose();
    // Posts the close command to the loop, as a close request from outside the window does.
    void RequestClose();
    bool Ended() const { return m_bEnded; }
    int Result() const { return m_nResult; }
    // Hands every record posted so far to the status log at once, instead of at the log
    // timer's next tick, so that a driver of the loop (not one of its tasks) can tell the run's
    // last lines before what follows them.
    void FlushLog();

    // --- workflow (OTAUpdateToolDlgWorkflow.cpp) ---

    void SelectImageFile();
    // Takes `path` as the image, as choosing it in the open-file dialog does.
    void SetImagePath(const std::string& path);
    void ToggleScan();
    void StopScan();
    void RemoveSelectedPairing();
    void UpdateOrAbort();
    bool IsDeviceListed(const std::string& addressText) const;
    // Selects the last device list row whose Name, or else Address, equals `text`, as the
    // operator's click would; false when no row matches.
    bool SelectDeviceByText(const std::string& text);

    // --- check after an update (OTAUpdateToolDlgCheck.cpp) ---

    // Connects once more to the listed device at `address` (as the list shows it), which the last
    // run updated, and checks with that run's method that it runs its new image (DeviceCheck).
    // `done` is called once, when the check's link has ended or the check was given up, with
    // the verdict. False, and `done` never called, when the tool is not idle, no run chose a
    // method, or the device is not listed or cannot be connected. The check has no time-out of
    // its own: its caller bounds it with CancelCheck.
    bool CheckDevice(const std::string& address, std::function<void(const CheckVerdict&)> done);
    // Ends the check at once: its verdict if it reached one, else not verified for `reason`;
    // a link it has is let go.
    void CancelCheck(const std::string& reason);
    bool CheckInProgress() const { return m_pCheck != nullptr; }

    // --- controls (OTAUpdateToolDlgControls.cpp) ---

    // The operator changed the key box text.
    void OnKeyBoxEdited(const std::string& text);
    // The key box lost the input focus.
    void OnKeyBoxKillFocus();
    void OnGenerateNewKey();
    void OnChallengeResponseClicked();
    void OnMitmClicked();
    void OnLogMenuCommand(uint32_t command);
    // Whether "Log to File" shows its check mark.
    bool LogToFileChecked() const { return m_bLogToText == 1; }
    void OnAbout();

    // --- platform notifications (OTAUpdateToolDlgHardware.cpp) ---

    // Device-change notification: 0x8004 (removal complete) and 1 act.
    void OnDeviceChange(uint32_t code);
    // Power notification: 4 suspend, 6 and 7 resume.
    void OnPowerBroadcast(uint32_t code);

    // --- seams for the automation server and other observers ---

    // Also receives the lines the controller sends to the automation server, without line end.
    void SetAtReplySink(std::function<void(const std::string&)> sink) {
        m_atReplySink = std::move(sink);
    }
    // Receives every log record as it is handled, before it reaches the log box.
    void SetLogRecordObserver(std::function<void(const LogRecord&)> observer) {
        m_logObserver = std::move(observer);
    }

    // Follows every run from the taking of its device to its end; none: no one does.
    void SetRunObserver(RunObserver* observer) { m_runObserver = observer; }

    // Whether a run whose image does not suit the device's method is refused before any of
    // the image is sent (one-off runs), or only warned about in the status log (the window).
    void SetRefuseMismatchedImages(bool refuse) { m_bRefuseMismatchedImages = refuse; }

    // Starts the engine timer for the active engine; ignored while no engine is active.
    void ArmEngineTimer(uint32_t periodMs) override;

    DialogModel& Model() { return m_model; }
    const DialogModel& Model() const { return m_model; }
    bool UpgradeInProgress() const { return m_bUpgradeInProgress != 0; }
    // The upgrade method the current or last run chose for its device; none before it chose.
    std::optional<UpgradeMethod> LastMethod() const { return m_lastMethod; }
    bool HardwareNotReady() const { return m_bHardwareNotReady != 0; }
    CBLEInterface* BleInterface() const { return m_pBLE.get(); }
    const std::string& SettingsKey() const { return m_strSettingsKey; }

private:
    // --- start-up and settings (OTAUpdateToolDlgStartup.cpp) ---
    // Reads every setting but the image path; false when the settings key could not be opened.
    bool LoadSettings();
    void SaveSettings();
    void OpenLogFile();
    void CloseLogFile();
    // Loads the key database the bootloader runs will use and names it in the status log,
    // so an operator sees which file supplies the key positions.
    void LogKeyDatabase();
    void OnCancel();
    void EndDialog(int result);

    // --- event bus and status log (OTAUpdateToolDlgEvents.cpp) ---
    void OnOtaNotify(NotifyRecord& record);
    void OnEvent(const EventRecord& record);
    void OnLogRecord(const LogRecord& record);
    void OnDeviceFound(const DeviceEntry& entry);
    void OnDeviceBonded(const DeviceEntry& entry);
    void OnDeviceDebonded(const DeviceEntry& entry);
    void OnAesLibrary(bool found);
    void OnHardwareReady();
    void DrainLog();
    std::optional<size_t> FindRow(const std::string& addressText) const;
    // "Name (address)" of the listed device at `address`, or its address alone.
    std::string PasskeyDeviceText(const BleAddress& address) const;

    // --- workflow (OTAUpdateToolDlgWorkflow.cpp) ---
    void OnDeviceListItemChanged(const ItemChange& change);
    void OnConnectTimeout();
    void OnConnectionState(const EventData& data);
    void ChooseEngine();
    void CheckImageFitsMethod(UpgradeMethod method);
    void ResetToIdle();
    void DisableControls();
    void KillConnectTimer();
    void DisconnectSelectedDevice();
    // Enables Update (when an image is set) and Remove Pairing when a row is selected.
    void EnableSelectionButtons();

    // --- run and completion (OTAUpdateToolDlgRun.cpp) ---
    void OnOtaMode(uint8_t mode);
    void OnBootloaderReady();
    void OnUpgradeStatus(const UpgradeStatus& status);
    void OnEngineTimer();
    void EndUpgradeRun();
    // Sets the model's transfer figures from the engine's progress report of `percent`.
    void UpdateTransferFigures(int percent, bool firstReport);
    // Unregisters and deletes the active engine and clears the three engine pointers.
    void DropEngine();
    bool ConfirmClose();
    void LogDownloadTime();
    bool LinkConnected() const;
    bool ReleaseLink();
    void AwaitRestart();
    void OnRestartWaitOver();
    void SendAtReply(const std::string& line);

    // --- check after an update (OTAUpdateToolDlgCheck.cpp) ---
    void OnCheckConnected();
    void OnCheckDone(int32_t status);
    // Calls the check's caller with its verdict (or, without one, not verified for `reason`).
    void EndCheck(const std::string& reason);

    // --- controls (OTAUpdateToolDlgControls.cpp) ---
    void OnKeyEditUpdate();
    void WriteKeyBox(const std::string& text);
    void EnableKeyControls(bool enabled);

    // --- hardware and host reports (OTAUpdateToolDlgHardware.cpp) ---
    bool StartHardware();
    int InitHost();
    void OnHostMessage(uint32_t type, HostMessageContents contents);
    void OnPasskeyDisplay(const PasskeyDisplay& report);
    void OnBondingResult(uint16_t status);
    void OnHostDisconnected();
    bool PasskeyPromptShown() const;
    void OnResumeTimer();

    AppServices m_services;
    EventLoop& m_loop;
    UserPrompts& m_prompts;
    DialogModel m_model;
    DongleCheck m_dongleCheck;
    HardwareCheck& m_hardwareCheck;  // the services' check, else the dongle check
    // Lets tasks posted by the controller see whether it still exists when they run.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_bEnded = false;
    int m_nResult = 0;
    std::function<void(const std::string&)> m_atReplySink;
    std::function<void(const LogRecord&)> m_logObserver;
    RunObserver* m_runObserver = nullptr;

    // Start-up and settings.
    std::string m_strVersion;
    std::string m_strSettingsKey;
    uint32_t m_bLogToText = 0;
    uint32_t m_bLogPravel = 0;
    uint32_t m_bChallengeResponse = 0;
    uint32_t m_bMITM = 0;
    std::string m_strKey;
    std::string m_strImagePath;
    uint32_t m_nLogTimer = 0;
    std::FILE* m_logFile = nullptr;

    // Status log.
    std::string m_strPendingLog;
    std::mutex m_logLock;

    // Workflow. The connection manager and the image outlive the engines, which refer to them.
    std::unique_ptr<CBLEInterface> m_pBLE;
    ImageFileHandler m_imageFile;
    std::unique_ptr<CVornikOTA> m_pVornikOTA;
    std::unique_ptr<CTALUVMUpgrade> m_pTALUUpgrade;
    IOTAObject* m_pActiveEngine = nullptr;
    uint32_t m_bUpgradeInProgress = 0;
    uint32_t m_bAbortRequested = 0;
    uint32_t m_nConnectTimer = 0;
    uint32_t m_nEngineTimer = 0;
    int32_t m_nOtaMode = 0;
    bool m_bAesAvailable = false;
    bool m_bRefuseMismatchedImages = false;
    std::optional<UpgradeMethod> m_lastMethod;
    bool m_bProgressStarted = false;
    int64_t m_tDownloadStart = 0;
    // Where the transfer figures' rate counts from: the first progress report of the run.
    uint64_t m_transferStartMs = 0;
    uint64_t m_transferStartBytes = 0;
    // The device whose restart after its update the tool waits for.
    BleAddress m_restartingDevice{};
    uint32_t m_bHardwareNotReady = 1;
    uint32_t m_bKeyEditGuard = 0;
    uint32_t m_nHostMessageId = 0;

    // The check after an update under way, and who hears its verdict.
    std::unique_ptr<DeviceCheck> m_pCheck;
    std::function<void(const CheckVerdict&)> m_checkDone;

    // Passkey prompt: the prompts while one is shown, and whether one was opened on this link.
    UserPrompts* m_pPasskeyPrompt = nullptr;
    uint32_t m_bPasskeyPromptOpen = 0;
};

}  // namespace mirelo

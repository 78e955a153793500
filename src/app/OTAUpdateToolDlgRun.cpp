// The upgrade run: OTA mode, the bootloader transfer start, the engine timer, progress and
// outcome, the end of a run, and closing the window.

#include <algorithm>

#include "app/ControlIds.h"
#include "app/OTAUpdateToolDlg.h"
#include "core/EventBus.h"
#include "core/ProductText.h"
#include "core/TextFormat.h"

namespace mirelo {

namespace {

// How long a device that took its new image has to restart before the tool lets it go.
constexpr uint32_t kRestartWaitMs = 10000;

}  // namespace

void COTAUpdateToolDlg::OnOtaMode(uint8_t mode) {
    switch (mode) {
        case OTA_MODE_APPLICATION:
            m_nOtaMode = OTA_MODE_APPLICATION;
            PostLog("Detected the Vornik Mirelo OTA Update Application service.", LOG_STATUS);
            break;
        case OTA_MODE_BOOTLOADER:
            m_nOtaMode = OTA_MODE_BOOTLOADER;
            PostLog("OTA bootloader mode is supported.", LOG_STATUS);
            break;
        default:
            PostLog("Failed to find supported OTA update methods on the Device.", LOG_ERROR);
            break;
    }
}

void COTAUpdateToolDlg::OnBootloaderReady() {
    if (!m_pVornikOTA) return;
    switch (m_pVornikOTA->GetState()) {
        case CVornikOTA::ST_IDLE:
            m_pVornikOTA->StartImageTransfer();
            PostLog("Updating device...", LOG_INFO);
            DisableControls();
            m_model.SetText(IDC_UPDATE, "Abort");
            m_model.Enable(IDC_UPDATE, true);
            break;
        case CVornikOTA::ST_TRANSFER_COMPLETE:
            PostLog("Resetting the device...", LOG_INFO);
            break;
        default:
            break;
    }
}

void COTAUpdateToolDlg::ArmEngineTimer(uint32_t periodMs) {
    if (!m_pActiveEngine) return;
    m_loop.SetTimer(ENGINE_TIMER_ID, periodMs, [this] { OnEngineTimer(); });
    m_nEngineTimer = ENGINE_TIMER_ID;
}

void COTAUpdateToolDlg::OnEngineTimer() {
    // One expiry per arming: the timer is stopped before the engine may arm it again.
    m_loop.KillTimer(m_nEngineTimer);
    if (m_pActiveEngine) m_pActiveEngine->OnTimer();
}

void COTAUpdateToolDlg::OnUpgradeStatus(const UpgradeStatus& status) {
    // A closed window dropped its run; a report the run's engine posted before, still queued,
    // is about a run no client waits for any more.
    if (m_bEnded) return;
    switch (status.kind) {
        case STATUS_PROGRESS: {
            const bool firstReport = !m_bProgressStarted;
            if (firstReport) {
                m_bProgressStarted = true;
                m_tDownloadStart = static_cast<int64_t>(m_loop.Now() / 1000);
            }
            m_model.SetProgress(status.value);
            UpdateTransferFigures(status.value, firstReport);
            SendAtReply("UPGRADE_PROGRESS=" + std::to_string(status.value));
            break;
        }
        case STATUS_COMPLETE:
            m_model.SetProgress(100);
            PostLog("Device has been updated successfully.", LOG_STATUS);
            LogDownloadTime();
            SendAtReply("OK");
            EndUpgradeRun();
            AwaitRestart();
            break;
        case STATUS_FAILED:
            PostLog(
                Format("Image transfer failed (code =0x%x).", static_cast<unsigned>(status.kind)),
                LOG_ERROR);
            SendAtReply("FAILED");
            EndUpgradeRun();
            ReleaseLink();
            break;
        case STATUS_NONE:
            break;
        case STATUS_CANCELLED:
            PostLog("Download cancelled.", LOG_STATUS);
            SendAtReply("CANCELLED");
            EndUpgradeRun();
            ReleaseLink();
            break;
        case STATUS_ABORTED:
            PostLog(
                Format("Image transfer aborted (code =0x%x).", static_cast<unsigned>(status.kind)),
                LOG_ERROR);
            SendAtReply("ABORTED");
            if (!m_pActiveEngine) break;
            DropEngine();
            // With the link up, its end brings the tool back to idle.
            if (!ReleaseLink()) ResetToIdle();
            break;
        default:
            PostLog("Image download failed (unknown reason).", LOG_ERROR);
            EndUpgradeRun();
            break;
    }
}

void COTAUpdateToolDlg::LogDownloadTime() {
    // Before the first progress report there is no download time to tell.
    if (!m_bProgressStarted) return;
    const int64_t elapsed = static_cast<int64_t>(m_loop.Now() / 1000) - m_tDownloadStart;
    const long minutes = static_cast<long>((elapsed / 60) % 60);
    const long seconds = static_cast<long>(elapsed % 60);
    std::string text;
    if (minutes > 0 && seconds > 0) {
        text = Format(
            "Downloading completed in %ld minutes and %ld seconds. Waiting for remote device to "
            "disconnect...",
            minutes, seconds);
    } else if (minutes > 0) {
        text = Format(
            "Downloading completed in %ld minutes. Waiting for remote device to disconnect...",
            minutes);
    } else {
        text = Format(
            "Downloading completed in %ld seconds. Waiting for remote device to disconnect...",
            seconds);
    }
    PostLog(text, LOG_STATUS);
}

bool COTAUpdateToolDlg::LinkConnected() const {
    return m_pBLE && m_pBLE->State() == ConnectionState::Connected;
}

bool COTAUpdateToolDlg::ReleaseLink() {
    // A device that keeps the link after its run ended (one that refused the image or a part
    // of it, or never restarted) is let go: with the link up the tool would not come back to
    // idle. True when there was a link to end.
    if (!LinkConnected()) return false;
    m_pBLE->SetState(ConnectionState::Disconnecting);
    return true;
}

void COTAUpdateToolDlg::AwaitRestart() {
    // A device that took its image restarts and so ends the link; one that never does would
    // keep the tool from coming back to idle (no Scan, no image selection).
    if (!LinkConnected()) return;
    m_restartingDevice = m_pBLE->SelectedDevice()->address;
    m_loop.SetTimer(RESTART_WAIT_TIMER_ID, kRestartWaitMs, [this] { OnRestartWaitOver(); });
}

void COTAUpdateToolDlg::OnRestartWaitOver() {
    m_loop.KillTimer(RESTART_WAIT_TIMER_ID);
    // The link is still the updated device's own when no engine works on it, even if the
    // operator has meanwhile asked for a run on another device (which cannot connect yet).
    const BleDevice* device = LinkConnected() ? m_pBLE->SelectedDevice() : nullptr;
    if (m_pActiveEngine || !device || !SameDevice(device->address, m_restartingDevice)) return;
    PostLog("The device did not disconnect after the update. Disconnecting.", LOG_STATUS);
    ReleaseLink();
}

void COTAUpdateToolDlg::UpdateTransferFigures(int percent, bool firstReport) {
    const int64_t total = m_imageFile.ByteLength();
    if (total <= 0) return;
    // From the engine's own percentage, as the bar shows it: the image file's read position
    // is no measure, as an engine may read it again (a checksum, a resumed transfer).
    const uint64_t sent =
        static_cast<uint64_t>(total) * static_cast<uint64_t>(std::clamp(percent, 0, 100)) / 100;
    if (firstReport) {
        m_transferStartMs = m_loop.Now();
        m_transferStartBytes = sent;
    }
    m_model.SetTransfer(TransferFigures::At(sent, static_cast<uint64_t>(total),
                                            m_transferStartBytes, m_transferStartMs, m_loop.Now()));
}

void COTAUpdateToolDlg::EndUpgradeRun() {
    m_bProgressStarted = false;
    m_model.SetTransfer(std::nullopt);
    m_model.Enable(IDC_DEVICE_LIST, true);
    m_model.SetText(IDC_UPDATE, "Upgrade");
    EnableSelectionButtons();
    if (m_bAesAvailable) {
        m_model.Enable(IDC_CHALLENGE_RESPONSE, true);
        if (m_bChallengeResponse) EnableKeyControls(true);
    }
    DropEngine();
    if (m_imageFile.IsOpen()) m_imageFile.Close();
    m_bUpgradeInProgress = 0;
    SendAtReply("UPGRADER_IDLE");
}

void COTAUpdateToolDlg::DropEngine() {
    if (m_pBLE) {
        if (m_pTALUUpgrade) m_pBLE->RemoveListener(*m_pTALUUpgrade);
        if (m_pVornikOTA) m_pBLE->RemoveListener(*m_pVornikOTA);
    }
    m_pActiveEngine = nullptr;
    m_pTALUUpgrade.reset();
    m_pVornikOTA.reset();
}

void COTAUpdateToolDlg::SendAtReply(const std::string& line) {
    if (m_services.automation) m_services.automation->SendAtReply(line);
    if (m_atReplySink) m_atReplySink(line);
    if (m_runObserver) m_runObserver->OnRunReply(line, m_imageFile.ByteLength());
}

bool COTAUpdateToolDlg::ConfirmClose() {
    if (!m_bUpgradeInProgress) return true;
    return m_prompts.AskYesNo("Download is in progress. Do you still want to continue?",
                              kMessageCaption, PromptIcon::Warning);
}

void COTAUpdateToolDlg::OnClose() {
    if (m_bEnded || !ConfirmClose()) return;
    DropEngine();
    // The dropped run's working copy goes with it.
    if (m_imageFile.IsOpen()) m_imageFile.Close();
    // A client told of the run's outcome, or waiting for one, learns that the run is over.
    if (m_bUpgradeInProgress) SendAtReply("UPGRADER_IDLE");
    m_bUpgradeInProgress = 0;
    if (m_bLogToText) CloseLogFile();
    StopScan();
    m_model.ClearRows();
    OnCancel();
}

void COTAUpdateToolDlg::OnCancel() {
    if (!ConfirmClose()) return;
    m_bUpgradeInProgress = 0;
    SaveSettings();
    EndDialog(IDCANCEL);
}

}  // namespace mirelo

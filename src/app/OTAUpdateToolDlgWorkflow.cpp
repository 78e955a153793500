// The workflow up to the choice of the upgrade method: image, scan, selection, Update and
// Abort, the connection attempt and its time-out.

#include <cstdlib>
#include <filesystem>

#include "app/ControlIds.h"
#include "app/KeyBoxText.h"
#include "app/OTAUpdateToolDlg.h"
#include "ble/ChallengeKey.h"
#include "core/EventBus.h"
#include "image/ImageCheck.h"

namespace mirelo {

namespace {

// The connection attempt is given up after 15 s. The timer is armed in UpdateOrAbort and killed
// once the selected device reports Connected or Discovering.
constexpr uint32_t kConnectTimeoutMs = 15000;
// Box texts are cut to this many characters before they are parsed as a number or turned into key
// bytes.
constexpr size_t kBoxReadLimit = 255;

const std::vector<FileFilter> kImageFilters = {
    {"EEPROM Images: (*.img)", "*.img"},
    {"Flash Images: (*.flash.xuv)", "*.flash.xuv"},
    {"XUV files: (*.xuv)", "*.xuv"},
    {"Binary files: (*.bin)", "*.bin"},
    {"All Files: (*)", "*"},
};

// The minimum voltage box as a number: its leading decimal number, 0 when it has none.
int32_t LeadingNumber(const std::string& text) {
    // strtol skips leading white space, reads an optional sign and digits, and stops at the first
    // other character: "3300 mV" gives 3300 and "abc" gives 0.
    return static_cast<int32_t>(std::strtol(text.substr(0, kBoxReadLimit).c_str(), nullptr, 10));
}

}  // namespace

void COTAUpdateToolDlg::SelectImageFile() {
    // A cancelled file dialog keeps the previous path. Update is enabled again only when a row is
    // selected and a path is already set.
    if (const auto path = m_prompts.OpenFile(kImageFilters)) {
        SetImagePath(*path);
    } else if (m_model.Selection() && !m_strImagePath.empty()) {
        m_model.Enable(IDC_UPDATE, true);
    }
}

// The box, the image file object and the stored path are set together. This method only ever
// enables Update, so an empty path leaves the button as it was.
void COTAUpdateToolDlg::SetImagePath(const std::string& path) {
    m_model.SetText(IDC_IMAGE_PATH, path);
    m_imageFile.SetPath(path);
    m_strImagePath = path;
    if (m_model.Selection() && !m_strImagePath.empty()) m_model.Enable(IDC_UPDATE, true);
}

void COTAUpdateToolDlg::ToggleScan() {
    // A press while scanning stops the scan, so the same button both starts and stops it.
    if (m_pBLE && m_pBLE->Scanning()) {
        StopScan();
        return;
    }
    // No scan starts while a device is connected or being connected (the automation client's
    // AT+SCAN may come during a run): the list, with the device of the run, stays as it is.
    if (m_pBLE && m_pBLE->State() != ConnectionState::Idle) return;
    // The list is emptied before the scan starts, so no row from an earlier scan remains. Update
    // and Remove Pairing stay off until a new row is selected.
    m_model.ClearRows();
    if (m_pBLE) m_pBLE->StartScan();
    m_model.SetText(IDC_SCAN, "Stop S&canning");
    m_model.Enable(IDC_UPDATE, false);
    m_model.Enable(IDC_REMOVE_PAIRING, false);
    PostLog("Scanning for devices...", LOG_STATUS);
}

void COTAUpdateToolDlg::StopScan() {
    // Only a running scan is stopped and logged, so callers such as UpdateOrAbort may call this
    // whether or not a scan runs.
    if (!m_pBLE || !m_pBLE->Scanning()) return;
    PostLog("Scanning for devices aborted.", LOG_STATUS);
    if (m_pBLE->Scanning()) m_pBLE->Host().VornikBleHostStopLESearch();
    m_model.SetText(IDC_SCAN, "S&can for Device");
}

void COTAUpdateToolDlg::OnDeviceListItemChanged(const ItemChange& change) {
    // Any change other than a row becoming selected, a deselection included, turns both buttons
    // off.
    if (!change.stateChanged || !change.selected) {
        m_model.Enable(IDC_UPDATE, false);
        m_model.Enable(IDC_REMOVE_PAIRING, false);
        return;
    }
    // Update also needs an image path. Remove Pairing follows whether the host holds a pairing for
    // the selected row's address.
    if (!m_strImagePath.empty()) m_model.Enable(IDC_UPDATE, true);
    const auto& row = m_model.Rows()[change.row];
    m_model.Enable(IDC_REMOVE_PAIRING, m_pBLE && m_pBLE->IsPaired(row.entry.address));
}

void COTAUpdateToolDlg::RemoveSelectedPairing() {
    const auto selection = m_model.Selection();
    if (!selection || !m_pBLE) return;
    m_pBLE->RemovePairing(m_model.Rows()[*selection].entry.address);
}

bool COTAUpdateToolDlg::SelectDeviceByText(const std::string& text) {
    const auto& rows = m_model.Rows();
    std::optional<size_t> match;
    // Rows are compared by exact name or address. The loop does not stop at the first match, so
    // with several matches the last one is selected.
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].name == text || rows[i].address == text) match = i;
    }
    if (!match) return false;
    m_model.SelectRow(*match);
    m_model.RequestFocus(IDC_DEVICE_LIST, false);
    return true;
}

void COTAUpdateToolDlg::UpdateOrAbort() {
    // While a run is in progress the button acts as Abort. The observer hears of the request
    // before any state changes.
    if (m_bUpgradeInProgress) {
        if (m_runObserver) m_runObserver->OnRunAbortRequested();
        DisableControls();
        m_model.SetText(IDC_UPDATE, "Aborting");
        // An active engine is aborted and ends the run itself. A pending connection (its timer
        // set) is cancelled and the window is idle at once. Otherwise only the flag is set, and
        // the Connected case reads it to disconnect instead of choosing an engine.
        if (m_pActiveEngine) {
            m_pActiveEngine->Abort();
            m_bAbortRequested = 1;
            // The engine waits for the device to come back after a restart, which a device
            // may never do: the attempt is given up, and the engine ends the run when the
            // link is idle.
            if (m_pBLE) m_pBLE->CancelConnect();
        } else if (m_nConnectTimer) {
            KillConnectTimer();
            if (m_pBLE) m_pBLE->CancelConnect();
            ResetToIdle();
        } else {
            m_bAbortRequested = 1;
        }
        return;
    }

    // A run needs an existing regular file and a selected row. If either is missing, the method
    // returns before any run state is set.
    StopScan();
    std::error_code error;
    // With the error_code overload, an unreadable path gives false instead of throwing.
    if (!std::filesystem::is_regular_file(m_strImagePath, error)) {
        PostLog(
            "The selected image file is invalid or does not exist. Please select a valid image "
            "file and retry.",
            LOG_ERROR);
        return;
    }
    const auto selection = m_model.Selection();
    if (!selection) return;

    // All controls are disabled and then Update alone is enabled again, as Abort. The abort flag
    // is cleared before connecting, so an earlier request cannot end this run.
    m_bUpgradeInProgress = 1;
    m_lastMethod.reset();
    DisableControls();
    m_model.SetText(IDC_UPDATE, "Abort");
    m_model.Enable(IDC_UPDATE, true);
    m_bAbortRequested = 0;
    m_model.Enable(IDC_PROGRESS, true);
    if (m_runObserver) {
        const DeviceRow& row = m_model.Rows()[*selection];
        m_runObserver->OnRunTaken(row.address, row.name, m_strImagePath);
    }
    if (m_pBLE) m_pBLE->Connect(m_model.Rows()[*selection].entry.address);
    // The stored id marks the connection as pending. Abort and KillConnectTimer test it for
    // non-zero.
    m_loop.SetTimer(CONNECT_TIMER_ID, kConnectTimeoutMs, [this] { OnConnectTimeout(); });
    m_nConnectTimer = CONNECT_TIMER_ID;
}

void COTAUpdateToolDlg::OnConnectTimeout() {
    PostLog("Device connection timed out", LOG_ERROR);
    // Only a link still Connecting to the selected device is cancelled. In every case the window
    // returns to idle.
    if (m_pBLE && m_pBLE->SelectedDevice() && m_pBLE->State() == ConnectionState::Connecting) {
        m_pBLE->CancelConnect();
    }
    ResetToIdle();
}

void COTAUpdateToolDlg::KillConnectTimer() {
    // Zero means no connect timer is pending, so a second call does nothing.
    if (!m_nConnectTimer) return;
    m_loop.KillTimer(m_nConnectTimer);
    m_nConnectTimer = 0;
}

void COTAUpdateToolDlg::OnConnectionState(const EventData& data) {
    // An event without an address, or for a device other than the selected one, is handled as
    // Idle.
    ConnectionState state = ConnectionState::Idle;
    const auto* address = std::get_if<BleAddress>(&data);
    if (m_pBLE && m_pBLE->SelectedDevice() && address &&
        SameDevice(m_pBLE->SelectedDevice()->address, *address)) {
        state = m_pBLE->State();
    }
    switch (state) {
        case ConnectionState::Idle:
            // The restart wait timer is killed only when the link itself is idle, not for an event
            // about another device.
            if (m_pBLE && m_pBLE->State() == ConnectionState::Idle) {
                m_loop.KillTimer(RESTART_WAIT_TIMER_ID);
            }
            // A check in progress is ended by the link's end. Without an engine the window returns
            // to idle. With an engine, the engine ends the run.
            if (m_pCheck) {
                EndCheck("The link ended before the check was done.");
            } else if (!m_pActiveEngine) {
                ResetToIdle();
            }
            break;
        case ConnectionState::Connected:
            KillConnectTimer();
            // A check comes first, then a pending abort, which disconnects. An engine is chosen
            // only when none is active.
            if (m_pCheck) {
                OnCheckConnected();
            } else if (m_bAbortRequested) {
                DisconnectSelectedDevice();
            } else if (!m_pActiveEngine && !m_bEnded) {
                // A window closed while its run was connecting starts nothing on the device.
                ChooseEngine();
            }
            break;
        // The link has come up, so the connection time-out no longer applies.
        case ConnectionState::Discovering:
            KillConnectTimer();
            break;
        default:
            break;
    }
}

void COTAUpdateToolDlg::DisconnectSelectedDevice() {
    const BleDevice* device = m_pBLE ? m_pBLE->SelectedDevice() : nullptr;
    if (!device) return;
    // Pending host operations are cancelled before the disconnect is requested.
    m_pBLE->Host().VornikBleHostCancel();
    m_pBLE->Host().VornikBleHostDisconnect(device->connectionId);
}

void COTAUpdateToolDlg::ChooseEngine() {
    const std::string& voltageText = m_model.Control(IDC_MIN_VOLTAGE).text;
    // An empty box means 0 mV. Otherwise the box's leading number is used, for example 3300 for
    // "3300".
    const int32_t minimumMv = voltageText.empty() ? 0 : LeadingNumber(voltageText);

    // The image is prepared once, before either engine is made. Both engines read the same file
    // object.
    m_imageFile.Prepare();

    // The VM upgrade is tried first. It is added as a listener before Start and removed again
    // whenever it is not kept.
    m_pTALUUpgrade = std::make_unique<CTALUVMUpgrade>(*this, *m_pBLE, m_imageFile, minimumMv);
    m_pBLE->AddListener(*m_pTALUUpgrade);
    if (m_pTALUUpgrade->Start()) {
        // The engine is kept only when Start succeeds and the image suits the VM upgrade.
        // Otherwise control falls through to the bootloader method.
        if (!m_imageFile.IsUnsupportedForVmUpgrade()) {
            m_pActiveEngine = m_pTALUUpgrade.get();
            CheckImageFitsMethod(UpgradeMethod::VmUpgrade);
            return;
        }
        PostLog("Image file format not supported for TALU OTA upgrade", LOG_STATUS);
    }
    m_pBLE->RemoveListener(*m_pTALUUpgrade);
    m_pTALUUpgrade.reset();
    m_pActiveEngine = nullptr;

    // An empty key database selects the constructor without one.
    m_pVornikOTA = m_services.keyDatabase.empty()
                       ? std::make_unique<CVornikOTA>(*m_pBLE, m_imageFile)
                       : std::make_unique<CVornikOTA>(*m_pBLE, m_imageFile, m_services.keyDatabase);
    m_pBLE->AddListener(*m_pVornikOTA);
    // The challenge settings go to the engine before Start: a device already in its
    // bootloader is challenged during Start itself.
    const std::string keyText = m_model.Control(IDC_KEY).text.substr(0, kBoxReadLimit);
    // The challenge is used only with AES available, the option on and text in the key box. The
    // shared key is replaced only in that case.
    const bool challenge = m_bAesAvailable && m_bChallengeResponse && !keyText.empty();
    if (challenge) ChallengeKey::Shared().SetKey(KeyBytesFromText(keyText));
    m_pVornikOTA->SetChallengeResponse(challenge ? 1 : 0);
    if (m_pVornikOTA->Start()) {
        m_pActiveEngine = m_pVornikOTA.get();
        CheckImageFitsMethod(UpgradeMethod::Bootloader);
        return;
    }
    // Neither method started. The image is closed and the link dropped, and the Idle event that
    // follows returns the window to idle.
    m_pBLE->RemoveListener(*m_pVornikOTA);
    m_pVornikOTA.reset();
    m_pActiveEngine = nullptr;
    PostLog("Failed to find supported OTA update methods on the Device.", LOG_ERROR);
    m_imageFile.Close();
    DisconnectSelectedDevice();
}

void COTAUpdateToolDlg::CheckImageFitsMethod(UpgradeMethod method) {
    // The method is recorded even when the image fits it.
    m_lastMethod = method;
    const auto mismatch = ImageCheck::MethodMismatch(m_imageFile, method);
    if (!mismatch) return;
    // Without refusal, a mismatch is only a warning and the run goes on.
    if (!m_bRefuseMismatchedImages) {
        PostLog("Warning: " + *mismatch + ".", LOG_WARNING);
        return;
    }
    // Nothing of the image has been sent yet: the run ends as the operator's Abort ends it.
    PostLog("Image refused: " + *mismatch + ".", LOG_ERROR);
    // The run is in progress with an active engine, so this takes the Abort path and aborts that
    // engine.
    UpdateOrAbort();
}

void COTAUpdateToolDlg::ResetToIdle() {
    m_nOtaMode = 0;
    EnableSelectionButtons();
    m_model.Enable(IDC_SELECT_IMAGE, true);
    m_model.Enable(IDC_SCAN, true);
    // Killing the connect timer here keeps a late time-out from resetting the window a second
    // time.
    KillConnectTimer();
    m_model.SetProgress(0);
    EndUpgradeRun();
}

void COTAUpdateToolDlg::EnableSelectionButtons() {
    // The buttons follow the selection: its row may have gone while a run held them.
    const bool selected = m_model.Selection().has_value();
    // Unlike the item-change handler, Remove Pairing is enabled here for any selection, paired or
    // not.
    m_model.Enable(IDC_UPDATE, selected && !m_strImagePath.empty());
    m_model.Enable(IDC_REMOVE_PAIRING, selected);
}

void COTAUpdateToolDlg::DisableControls() {
    // Update is among these. Starting a run enables it again afterwards as Abort.
    for (int id : {IDC_DEVICE_LIST, IDC_UPDATE, IDC_SELECT_IMAGE, IDC_SCAN, IDC_REMOVE_PAIRING,
                   IDC_KEY, IDC_CHALLENGE_RESPONSE, IDC_GENERATE_KEY}) {
        m_model.Enable(id, false);
    }
}

}  // namespace mirelo

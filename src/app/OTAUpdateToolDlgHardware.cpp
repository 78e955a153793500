// The hardware: starting the host, its reports, the passkey prompt, dongle removal, suspend
// and resume.

#include "app/ControlIds.h"
#include "app/OTAUpdateToolDlg.h"
#include "core/TextFormat.h"

namespace mirelo {

namespace {

// Pause after a resume before the host is initialised again.
constexpr uint32_t kResumeDelayMs = 2000;

// Codes as passed to OnDeviceChange and OnPowerBroadcast.
enum : uint32_t {
    DBT_DEVICEARRIVAL_OR_NODES_CHANGED = 1,  // the device tree changed
    DBT_DEVICEREMOVECOMPLETE = 0x8004,
    PBT_APMSUSPEND = 4,
    PBT_APMRESUMECRITICAL = 6,
    PBT_APMRESUMESUSPEND = 7,
};

}  // namespace

bool COTAUpdateToolDlg::StartHardware() {
    m_pBLE = std::make_unique<CBLEInterface>(
        m_services.host, m_services.aes, m_prompts,
        BleInterfaceHooks{[this](bool checkBusy) { return m_hardwareCheck.Check(checkBusy); },
                          [this] { RequestClose(); }});
    // A nonzero Init result, or a message id still 0, counts as failure; OnInitDialog then ends
    // the dialog.
    if (InitHost() != 0 || m_nHostMessageId == 0) return false;
    m_pBLE->SetMitmProtection(m_bMITM == 1);
    return true;
}

int COTAUpdateToolDlg::InitHost() {
    // StartHardware and OnResumeTimer both treat any nonzero return as failure.
    return m_pBLE->Init(
        [this](uint32_t type, HostMessageContents contents) { OnHostMessage(type, contents); },
        m_nHostMessageId, static_cast<int>(m_bLogPravel));
}

void COTAUpdateToolDlg::OnHostMessage(uint32_t type, HostMessageContents contents) {
    switch (static_cast<HostMessageType>(type)) {
        case HostMessageType::PasskeyDisplay:
            if (const auto* report = HostRecord<PasskeyDisplay>(contents)) {
                OnPasskeyDisplay(*report);
            }
            break;
        case HostMessageType::BondingResult:
            if (const auto* report = HostRecord<BondingResult>(contents)) {
                // A bonding result is handled only while a device is selected.
                if (m_pBLE->SelectedDevice()) OnBondingResult(report->status);
            }
            break;
        case HostMessageType::Disconnected:
            OnHostDisconnected();
            break;
        default:
            break;
    }
    // The interface receives every message after the dialog's own handling, including the types
    // handled above.
    m_pBLE->HandleHostMessage(type, contents);
}

bool COTAUpdateToolDlg::PasskeyPromptShown() const {
    // The pointer is cleared whenever a prompt closes, while the flag stays at 1 until
    // OnHostDisconnected resets it.
    return m_pPasskeyPrompt && m_bPasskeyPromptOpen == 1;
}

void COTAUpdateToolDlg::OnPasskeyDisplay(const PasskeyDisplay& report) {
    // The notification is answered before the prompt opens, because ShowPasskey does not return
    // until the prompt closes.
    m_services.host.VornikBleHostPasskeyNotificationResult(1, report.address);
    // Zero-padded to six digits; for example, 4213 is shown as 004213.
    const std::string passkey = Format("%06u", report.passkey);
    m_pPasskeyPrompt = &m_prompts;
    m_bPasskeyPromptOpen = 1;
    // Host reports keep being handled while the prompt is shown; they may close it.
    const PromptResult result = m_prompts.ShowPasskey(passkey, PasskeyDeviceText(report.address));
    m_pPasskeyPrompt = nullptr;
    // Only Cancel cancels bonding; a prompt closed by a successful bond returns Ok.
    if (result == PromptResult::Cancel) m_services.host.VornikBleHostCancelBonding(report.address);
}

std::string COTAUpdateToolDlg::PasskeyDeviceText(const BleAddress& address) const {
    const std::string text = AddressToText(address);
    const auto row = FindRow(text);
    // Without a listed row or a name, only the address text is shown; otherwise "name (address)".
    if (!row || m_model.Rows()[*row].name.empty()) return text;
    return m_model.Rows()[*row].name + " (" + text + ")";
}

void COTAUpdateToolDlg::OnBondingResult(uint16_t status) {
    if (status != 0) {
        m_pBLE->SetBondRetryAllowed(false);
        if (!PasskeyPromptShown()) return;
        m_pPasskeyPrompt->ClosePasskey(PromptResult::Cancel);
        m_pPasskeyPrompt = nullptr;
        // A retry is allowed while fewer than 3 attempts were made, counted before the increment.
        // Starting at 2, a retry is allowed and the count becomes 3; the next failure forbids it.
        m_pBLE->SetBondRetryAllowed(m_pBLE->BondAttempts() < 3);
        m_pBLE->SetBondAttempts(static_cast<uint16_t>(m_pBLE->BondAttempts() + 1));
        return;
    }
    if (!PasskeyPromptShown()) return;
    m_pPasskeyPrompt->ClosePasskey(PromptResult::Ok);
    m_pPasskeyPrompt = nullptr;
}

void COTAUpdateToolDlg::OnHostDisconnected() {
    if (PasskeyPromptShown()) {
        m_pPasskeyPrompt->ClosePasskey(PromptResult::Cancel);
        m_pPasskeyPrompt = nullptr;
    }
    m_bPasskeyPromptOpen = 0;
}

void COTAUpdateToolDlg::OnDeviceChange(uint32_t code) {
    if (m_bHardwareNotReady || !m_pBLE) return;
    if (code != DBT_DEVICEREMOVECOMPLETE && code != DBT_DEVICEARRIVAL_OR_NODES_CHANGED) return;
    // The window closes when the host was never initialised or the hardware check fails after a
    // device change.
    if (!m_pBLE->InitAttempted() || !m_hardwareCheck.Check(false)) RequestClose();
}

void COTAUpdateToolDlg::OnPowerBroadcast(uint32_t code) {
    if (!m_pBLE) return;
    switch (code) {
        case PBT_APMSUSPEND:
            // Marks the hardware not ready so device changes during suspend are ignored until
            // EV_HARDWARE_READY.
            m_bHardwareNotReady = 1;
            m_pBLE->Deinit();
            break;
        case PBT_APMRESUMECRITICAL:
        case PBT_APMRESUMESUSPEND:
            // The host is started again after a pause, without holding up the loop meanwhile.
            m_loop.SetTimer(RESUME_TIMER_ID, kResumeDelayMs, [this] { OnResumeTimer(); });
            break;
        default:
            break;
    }
}

void COTAUpdateToolDlg::OnResumeTimer() {
    // The resume timer is one-shot: it is stopped before the host is started again.
    m_loop.KillTimer(RESUME_TIMER_ID);
    if (InitHost() != 0) {
        RequestClose();
        return;
    }
    // Starting the host again clears the connection manager's MITM flag; the check box still
    // shows the operator's choice, so it is applied again.
    m_pBLE->SetMitmProtection(m_bMITM == 1);
}

}  // namespace mirelo

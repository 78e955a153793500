// The controls' own behaviour: the key box and its generator, the two security check boxes,
// the log box menu and the About box.

#include <cstdlib>

#include "app/ControlIds.h"
#include "app/KeyBoxText.h"
#include "app/OTAUpdateToolDlg.h"
#include "core/ProductText.h"

namespace mirelo {

namespace {
// Number of hex digits a complete key has; leaving the key box with fewer brings up the message
// below and puts the focus back.
constexpr size_t kKeyDigits = 32;
}

void COTAUpdateToolDlg::OnKeyBoxEdited(const std::string& text) {
    m_model.SetText(IDC_KEY, text);
    OnKeyEditUpdate();
}

void COTAUpdateToolDlg::WriteKeyBox(const std::string& text) {
    m_model.SetText(IDC_KEY, text);
    // Writing the box updates it like typing does.
    OnKeyEditUpdate();
}

// WriteKeyBox calls this handler again, so the guard is set to 1 before writing. The nested call
// sees it, clears it and returns. For example, typing valid text sets the guard, WriteKeyBox
// re-enters, the guard drops to 0, and then m_strKey takes the text.
void COTAUpdateToolDlg::OnKeyEditUpdate() {
    if (m_bKeyEditGuard) {
        // The echo of this handler's own write.
        m_bKeyEditGuard = 0;
        return;
    }
    m_bKeyEditGuard = 1;
    const std::string text = m_model.Control(IDC_KEY).text;
    if (IsValidKeyText(text)) {
        WriteKeyBox(text);
        m_strKey = text;
    } else {
        // Rejected text is replaced by m_strKey, the last text this handler accepted or a
        // generated or default key.
        WriteKeyBox(m_strKey);
    }
}

void COTAUpdateToolDlg::OnKeyBoxKillFocus() {
    // Only the length is checked here; which characters may be used is left to IsValidKeyText
    // while typing.
    if (m_model.Control(IDC_KEY).text.size() >= kKeyDigits) return;
    m_prompts.ShowMessage(
        "The authentication key is a 32-digit (128-bit) hexadecimal value. All 32 digits in the "
        "key must be specified. ",
        kMessageCaption, PromptIcon::None);
    // Putting the focus back keeps the operator in the box until all 32 digits are there.
    m_model.RequestFocus(IDC_KEY, true);
}

void COTAUpdateToolDlg::OnGenerateNewKey() {
    // Each random draw comes from std::rand. The key then goes through WriteKeyBox, so the box's
    // own check runs, and is stored as the accepted key.
    const std::string key = GenerateKeyText([] { return std::rand(); });
    WriteKeyBox(key);
    m_strKey = key;
}

void COTAUpdateToolDlg::EnableKeyControls(bool enabled) {
    m_model.Enable(IDC_GENERATE_KEY, enabled);
    m_model.Enable(IDC_KEY, enabled);
}

void COTAUpdateToolDlg::OnChallengeResponseClicked() {
    // The check box and the key controls both follow the flag, so the key can be edited only while
    // challenge-response is on.
    m_bChallengeResponse = !m_bChallengeResponse;
    m_model.SetChecked(IDC_CHALLENGE_RESPONSE, m_bChallengeResponse == 1);
    EnableKeyControls(m_bChallengeResponse == 1);
}

void COTAUpdateToolDlg::OnMitmClicked() {
    m_bMITM = !m_bMITM;
    m_model.SetChecked(IDC_MITM, m_bMITM == 1);
    // Before the hardware has started only the flag is kept; StartHardware applies it once the
    // host is up.
    if (m_pBLE) m_pBLE->SetMitmProtection(m_bMITM == 1);
}

void COTAUpdateToolDlg::OnLogMenuCommand(uint32_t command) {
    switch (command) {
        case ID_LOG_CLEAR:
            m_model.ClearLog();
            break;
        case ID_LOG_SELECT_ALL:
            m_model.RequestFocus(IDC_LOG, true);
            break;
        case ID_LOG_TO_FILE:
            // Turning file logging on opens a new file each time; turning it off closes the
            // current one.
            if (m_bLogToText == 1) {
                m_bLogToText = 0;
                CloseLogFile();
            } else {
                m_bLogToText = 1;
                OpenLogFile();
            }
            break;
        default:
            break;
    }
}

void COTAUpdateToolDlg::OnAbout() {
    m_prompts.ShowAbout("About Vornik Mirelo Over-the-Air Upgrader",
                        "Vornik Mirelo\u00ae Over-the-Air Upgrader, version " + m_strVersion);
}

}  // namespace mirelo

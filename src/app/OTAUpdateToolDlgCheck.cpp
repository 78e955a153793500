// The check after an update: a new link to the updated device on which the engine of the
// run's method confirms that the device runs its new image.

#include "app/OTAUpdateToolDlg.h"
#include "core/EventBus.h"

namespace mirelo {

bool COTAUpdateToolDlg::CheckDevice(const std::string& address,
                                    std::function<void(const CheckVerdict&)> done) {
    if (!m_pBLE || m_pCheck || m_bUpgradeInProgress || !m_lastMethod ||
        m_pBLE->State() != ConnectionState::Idle) {
        return false;
    }
    const auto row = FindRow(address);
    if (!row) return false;
    StopScan();
    PostLog("Checking that the device runs its new image...", LOG_STATUS);
    m_pCheck = std::make_unique<DeviceCheck>(m_loop, *m_pBLE, *m_lastMethod, m_imageFile.Identity(),
                                             m_services.keyDatabase);
    m_checkDone = std::move(done);
    m_pBLE->Connect(m_model.Rows()[*row].entry.address);
    // A refused attempt leaves the manager idle, and no report follows.
    if (m_pBLE->State() != ConnectionState::Idle) return true;
    m_pCheck.reset();
    m_checkDone = nullptr;
    return false;
}

void COTAUpdateToolDlg::OnCheckConnected() {
    m_pCheck->OnConnected();
    // A verdict from the database alone: nothing more to ask on this link.
    if (m_pCheck->Verdict()) ReleaseLink();
}

void COTAUpdateToolDlg::OnCheckDone(int32_t status) {
    if (!m_pCheck) return;
    m_pCheck->OnEngineDone(status);
    // A VM upgrade engine that passed closes its connection and then the link itself.
    if (m_lastMethod != UpgradeMethod::VmUpgrade || !m_pCheck->Verdict()->verified) ReleaseLink();
}

void COTAUpdateToolDlg::CancelCheck(const std::string& reason) {
    if (!m_pCheck) return;
    if (!ReleaseLink() && m_pBLE) m_pBLE->CancelConnect();
    EndCheck(reason);
}

void COTAUpdateToolDlg::EndCheck(const std::string& reason) {
    m_pCheck->Fail(reason);
    const CheckVerdict verdict = *m_pCheck->Verdict();
    m_pCheck.reset();
    m_nOtaMode = 0;
    auto done = std::move(m_checkDone);
    m_checkDone = nullptr;
    if (done) done(verdict);
}

}  // namespace mirelo

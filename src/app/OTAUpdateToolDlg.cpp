#include "app/OTAUpdateToolDlg.h"

#include <cstdlib>
#include <ctime>

#include "app/ControlIds.h"
#include "core/EventBus.h"

namespace mirelo {

namespace {

// The version with every ", " read as ".": "3, 0, 0, 5" is "3.0.0.5".
std::string NormalisedVersion(const std::string& version) {
    std::string normalised;
    for (size_t i = 0; i < version.size(); ++i) {
        const bool separator = version.compare(i, 2, ", ") == 0;
        normalised += separator ? '.' : version[i];
        if (separator) ++i;
    }
    return normalised;
}

}  // namespace

COTAUpdateToolDlg::COTAUpdateToolDlg(const AppServices& services, const std::string& version)
    : m_services(services),
      m_loop(services.loop),
      m_prompts(services.prompts),
      m_dongleCheck(services.usb, services.prompts),
      m_hardwareCheck(services.hardwareCheck ? *services.hardwareCheck : m_dongleCheck),
      m_strVersion(NormalisedVersion(version)),
      m_strSettingsKey(kSettingsKeyBase + m_strVersion),
      m_imageFile(services.workingCopy.empty() ? ImageFileHandler()
                                               : ImageFileHandler(services.workingCopy)) {
    // The key generator draws from the runtime's generator, seeded once per run.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    m_model.SetItemChangedHandler(
        [this](const ItemChange& change) { OnDeviceListItemChanged(change); });
    // The controller is the one target of the event bus. Records still queued when it is gone
    // are dropped, as messages to a destroyed window are.
    SetNotifyTarget(m_loop, [this, alive = std::weak_ptr<bool>(m_alive)](NotifyRecord& record) {
        if (alive.lock()) OnOtaNotify(record);
    });
}

COTAUpdateToolDlg::~COTAUpdateToolDlg() {
    // First of all, so that no automation command acts on a controller being taken down.
    if (m_services.automation) m_services.automation->StopAtServer();
    *m_alive = false;
    ClearNotifyTarget();
    for (uint32_t id :
         {m_nLogTimer, m_nConnectTimer, m_nEngineTimer, RESUME_TIMER_ID, RESTART_WAIT_TIMER_ID}) {
        if (id) m_loop.KillTimer(id);
    }
    DropEngine();
    CloseLogFile();
    m_imageFile.Close();
}

void COTAUpdateToolDlg::RequestClose() {
    m_loop.Post([this, alive = std::weak_ptr<bool>(m_alive)] {
        if (const auto living = alive.lock(); living && *living && !m_bEnded) OnClose();
    });
}

void COTAUpdateToolDlg::EndDialog(int result) {
    m_bEnded = true;
    m_nResult = result;
}

}  // namespace mirelo

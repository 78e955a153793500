/*
 * Hands the simulated dongle's plug and power changes to the dialog, which is captured by
 * reference.
 */
#include "tool/SimBackend.h"

#include "app/OTAUpdateToolDlg.h"

namespace mirelo {

void SimBackend::Notify(COTAUpdateToolDlg& dlg) {
    m_radio->Dongle().SetDeviceChangeHandler([&dlg](uint32_t code) { dlg.OnDeviceChange(code); });
    m_radio->Dongle().SetPowerHandler([&dlg](uint32_t code) { dlg.OnPowerBroadcast(code); });
}

}  // namespace mirelo

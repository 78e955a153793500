#pragma once

#include <memory>

#include "sim/SimRadio.h"
#include "tool/ToolBackend.h"

namespace mirelo {

// The simulated radio: its host, and its USB dongle with the dongle's plug and power changes.
class SimBackend : public ToolBackend {
public:
    explicit SimBackend(std::unique_ptr<sim::SimRadio> radio) : m_radio(std::move(radio)) {}

    MireloHost& Host() override { return m_radio->Host(); }
    UsbDeviceEnumerator& Devices() override { return m_radio->Dongle(); }
    void Notify(COTAUpdateToolDlg& dlg) override;

private:
    std::unique_ptr<sim::SimRadio> m_radio;
};

}  // namespace mirelo

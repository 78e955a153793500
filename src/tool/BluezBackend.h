#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "bluez/AdapterCheck.h"
#include "bluez/BluezHost.h"
#include "bluez/SleepWatch.h"
#include "tool/ToolBackend.h"

namespace mirelo {

// A real adapter through bluetoothd: the adapter check stands for the dongle's, the host's
// adapter changes for the dongle's plug changes, and the computer's own sleep for the
// dongle's suspend.
class BluezBackend : public ToolBackend {
public:
    // `adapter` names bluetoothd's adapter ("hci1"); empty: the first one.
    BluezBackend(EventLoop& loop, const std::string& adapter, UserPrompts& prompts);

    MireloHost& Host() override { return m_host; }
    UsbDeviceEnumerator& Devices() override { return m_noDevices; }
    HardwareCheck* Check() override { return &m_check; }
    void Notify(COTAUpdateToolDlg& dlg) override;
    void Started(COTAUpdateToolDlg& dlg) override;

private:
    // The adapter is checked instead of a USB dongle: no USB devices are listed.
    class NoUsbDevices : public UsbDeviceEnumerator {
    public:
        std::optional<std::vector<UsbDevice>> PresentDevices() override { return std::nullopt; }
        ExclusiveOpen TryOpenExclusive(const UsbDevice&) override { return ExclusiveOpen::Failed; }
    };

    EventLoop& m_loop;
    bluez::BluezHost m_host;
    NoUsbDevices m_noDevices;
    bluez::AdapterCheck m_check;
    std::unique_ptr<bluez::SleepWatch> m_sleepWatch;
};

}  // namespace mirelo

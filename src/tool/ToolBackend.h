#pragma once

#include <memory>
#include <string>

#include "ble/HardwareCheck.h"
#include "ble/MireloHost.h"
#include "ble/UsbDeviceEnumerator.h"
#include "core/EventLoop.h"
#include "core/UserPrompts.h"
#include "sim/SimRadio.h"

namespace mirelo {

class COTAUpdateToolDlg;

// The radio one run of the tool drives: the simulated one or a real adapter through
// bluetoothd. It is made once, before the controller, and gives the controller its host, the
// devices it checks for the dongle, its hardware check and its change notifications.
class ToolBackend {
public:
    static constexpr const char* kSim = "sim";
    static constexpr const char* kBluez = "bluez";

    // The backend named `name`; nullptr with `error` set when it cannot be made. `adapter`
    // names bluetoothd's adapter for the BlueZ backend ("hci1"; empty: the first one).
    static std::unique_ptr<ToolBackend> Create(const std::string& name, EventLoop& loop,
                                               const sim::SimOptions& simOptions,
                                               const std::string& adapter, UserPrompts& prompts,
                                               std::string& error);

    virtual ~ToolBackend() = default;

    virtual MireloHost& Host() = 0;
    virtual UsbDeviceEnumerator& Devices() = 0;
    // What checks the radio's hardware; nullptr: the controller's dongle check over Devices().
    virtual HardwareCheck* Check() { return nullptr; }
    // Hands the radio's device changes and power notifications to `dlg` from now on, before
    // it starts.
    virtual void Notify(COTAUpdateToolDlg& dlg) = 0;
    // Once `dlg` has started: follows what only a running controller takes.
    virtual void Started(COTAUpdateToolDlg& /*dlg*/) {}
};

}  // namespace mirelo

#pragma once

#include <functional>
#include <string>

#include "ble/HardwareCheck.h"
#include "bluez/AdapterPresence.h"
#include "core/UserPrompts.h"

namespace mirelo::bluez {

// The hardware check of the BlueZ backend: the adapter takes the dongle's place. No adapter
// stands for a dongle that is not plugged in, a bluetoothd that is not running (or that refuses
// this user) for a missing driver; an adapter is never busy, since bluetoothd shares it among
// its clients.
class AdapterCheck : public HardwareCheck {
public:
    static constexpr const char* kNoAdapter =
        "No Bluetooth adapter was found. Plug one in and restart the application.";
    static constexpr const char* kNoService =
        "The Bluetooth service is not running. Start bluetoothd and restart the application.";
    static constexpr const char* kNoAccess =
        "The Bluetooth service refused access. Join the bluetooth group, log in again and "
        "restart the application.";

    // The message for an adapter name that bluetoothd does not have.
    static std::string NotNamedText(const AdapterProbe& probe);

    // `probe` looks at the bus when the check runs.
    AdapterCheck(std::function<AdapterProbe()> probe, UserPrompts& prompts);

    bool Check(bool checkBusy) override;

private:
    std::function<AdapterProbe()> m_probe;
    UserPrompts& m_prompts;
};

}  // namespace mirelo::bluez

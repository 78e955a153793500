#pragma once

#include <optional>

#include "ble/HardwareCheck.h"
#include "ble/UsbDeviceEnumerator.h"
#include "core/UserPrompts.h"

namespace mirelo {

// Checks that the BLE host dongle is plugged in, that its driver is bound to it and, before
// the host is started, that no other process holds it. A failed check tells the operator why
// in a message box.
class DongleCheck : public HardwareCheck {
public:
    DongleCheck(UsbDeviceEnumerator& usb, UserPrompts& prompts);

    // True when the dongle can be used; on false the message box has already been shown.
    // `checkBusy` adds the exclusive-open test, which only makes sense while the tool itself
    // does not hold the dongle.
    bool Check(bool checkBusy) override;

private:
    struct Scan {
        bool present = false;
        bool driverInstalled = false;
        std::optional<UsbDevice> dongleWithDriver;  // the last one found
    };

    Scan ScanPresentDevices();
    bool IsBusy(const Scan& scan);
    bool Fail(const char* text);

    UsbDeviceEnumerator& m_usb;
    UserPrompts& m_prompts;
};

}  // namespace mirelo

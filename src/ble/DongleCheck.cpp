/*
 * Decides whether the host dongle is usable by scanning the present USB devices for a hardware ID
 * match and a matching driver service, then optionally trying an exclusive open. Check runs the
 * tests in a fixed order of presence, driver and busy, and stops at the first failure. On failure
 * it shows that test's message with no icon and answers false. Nothing is kept between calls, so
 * every Check enumerates the devices again.
 */
#include "ble/DongleCheck.h"
#include "core/ProductText.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace mirelo {

namespace {

constexpr const char* kHardwareIdPattern = "vid_0a12&pid_0001";
constexpr const char* kDriverServicePattern = "vornikusb";

constexpr const char* kNotPresent =
    "Unable to detect the Vornik BT4.0 enabled USB device.\n"
    "Ensure it is plugged in and re-start the application.";
constexpr const char* kNoDriver =
    "The Vornik Nimbrel Bluetooth driver is not installed\n"
    "for the connected Vornik BT4.0 USB device.\n"
    "Install the driver and re-start the application.\n"
    "\n"
    "Refer to DR-518207-UG for instructions on\n"
    "installing the driver.";
constexpr const char* kBusy =
    "Another process is using the Vornik BT4.0 enabled USB device. Terminate that process and "
    "restart the application.";

// Whether `pattern` (lower case) occurs in `text`, ignoring the case of ASCII letters.
bool ContainsIgnoringCase(std::string text, const char* pattern) {
    // Only the by-value copy is lowered; the cast to unsigned char keeps tolower defined for bytes
    // above 127, and the patterns are already lower case.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find(pattern) != std::string::npos;
}

}  // namespace

DongleCheck::DongleCheck(UsbDeviceEnumerator& usb, UserPrompts& prompts)
    : m_usb(usb), m_prompts(prompts) {}

bool DongleCheck::Check(bool checkBusy) {
    const Scan scan = ScanPresentDevices();
    // The order matters: without the dongle the driver test would fail as well, but the operator
    // sees only the not-present message.
    if (!scan.present) return Fail(kNotPresent);
    if (!scan.driverInstalled) return Fail(kNoDriver);
    // The busy test runs only when asked for and only after a device with the driver was found.
    if (checkBusy && IsBusy(scan)) return Fail(kBusy);
    return true;
}

DongleCheck::Scan DongleCheck::ScanPresentDevices() {
    Scan scan;
    const auto devices = m_usb.PresentDevices();
    // When enumeration gives nothing, the scan stays all false and Check reports the dongle as not
    // present.
    if (!devices) return scan;
    for (const UsbDevice& device : *devices) {
        // Matching is by substring, so a hardware ID with extra text around the pattern, in any
        // case, still counts.
        if (!ContainsIgnoringCase(device.hardwareId, kHardwareIdPattern)) continue;
        scan.present = true;
        // With several matching devices, present is set by any of them, but only the last one
        // whose driver service matches is kept for the busy test.
        if (ContainsIgnoringCase(device.driverService, kDriverServicePattern)) {
            scan.driverInstalled = true;
            scan.dongleWithDriver = device;
        }
    }
    return scan;
}

// Busy only when the exclusive open of the dongle with the driver is refused as busy.
bool DongleCheck::IsBusy(const Scan& scan) {
    // Without a device carrying the driver there is nothing to open, and the answer is not busy.
    return scan.dongleWithDriver &&
           m_usb.TryOpenExclusive(*scan.dongleWithDriver) == ExclusiveOpen::Busy;
}

bool DongleCheck::Fail(const char* text) {
    m_prompts.ShowMessage(text, kMessageCaption, PromptIcon::None);
    return false;
}

}  // namespace mirelo

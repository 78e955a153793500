/*
 * Drives DongleCheck through a table of USB device lists and exclusive-open outcomes. For each row
 * it checks whether the adapter is reported usable, which device paths were opened, and the single
 * message box shown when it is not usable. Devices come from a fake enumerator whose list and
 * per-path open results each row sets; the fake prompts record every box shown.
 */
#include "ble/DongleCheck.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/FakeUsbDeviceEnumerator.h"
#include "support/FakeUserPrompts.h"

using namespace mirelo;

namespace {

// Three messages, one for each way a check fails: no matching device, no matching device bound to
// the expected driver, and the device held exclusively elsewhere.
const char* const kNotPresent =
    "Unable to detect the Vornik BT4.0 enabled USB device.\nEnsure it is plugged in and "
    "re-start the application.";
const char* const kNoDriver =
    "The Vornik Nimbrel Bluetooth driver is not installed\nfor the connected Vornik BT4.0 USB "
    "device.\nInstall the driver and re-start the application.\n\nRefer to DR-518207-UG for "
    "instructions on\ninstalling the driver.";
const char* const kBusy =
    "Another process is using the Vornik BT4.0 enabled USB device. Terminate that process and "
    "restart the application.";

const UsbDevice kDongle{"usb\\vid_0a12&pid_0001&rev_0100", "vornikusb", "/dev/bus/usb/001/004"};
const UsbDevice kSecondDongle{"usb\\vid_0a12&pid_0001&rev_0100", "vornikusb",
                              "/dev/bus/usb/002/007"};
const UsbDevice kDongleInCapitals{"USB\\VID_0A12&PID_0001&REV_0100", "vornikusb",
                                  "/dev/bus/usb/001/005"};
// The driver name differs in case and has a suffix, and the hardware id has no revision part; the
// row DriverNameWithSuffix still counts this device as the dongle.
const UsbDevice kDongleWithSuffixedDriver{"usb\\vid_0a12&pid_0001", "VornikUSB64",
                                          "/dev/bus/usb/001/006"};
const UsbDevice kDongleWithoutDriver{"usb\\vid_0a12&pid_0001&rev_0100", "", "/dev/bus/usb/003/002"};
const UsbDevice kDongleWithOtherDriver{"usb\\vid_0a12&pid_0001&rev_0100", "usbser",
                                       "/dev/bus/usb/003/003"};
const UsbDevice kMouse{"usb\\vid_046d&pid_c52b&rev_1201", "usbhid", "/dev/bus/usb/001/002"};
// Same vendor, other product, yet bound to the dongle's driver: not the dongle.
const UsbDevice kOtherProductWithDriver{"usb\\vid_0a12&pid_0002", "vornikusb",
                                        "/dev/bus/usb/001/003"};

// `devices` empty means the enumerator returns no list at all. `openOutcomes` sets the result of
// opening a given path exclusively; `openedPaths` is the expected list, in order, of paths the
// check tried to open.
struct Case {
    const char* name;
    std::optional<std::vector<UsbDevice>> devices;
    bool checkBusy;
    std::map<std::string, ExclusiveOpen> openOutcomes;
    bool usable;
    const char* message;  // nullptr: no message box
    std::vector<std::string> openedPaths;
};

// The rows show the rules. A device matches on vendor and product id regardless of case. Only a
// match bound to the driver is opened, and when several are bound, the last one in the list is
// opened. With checkBusy false nothing is opened. Only a Busy open makes the dongle unusable.
const Case kCases[] = {
    {"NoDeviceList", std::nullopt, true, {}, false, kNotPresent, {}},
    {"NoDongleAmongDevices",
     std::vector{kMouse, kOtherProductWithDriver},
     true,
     {},
     false,
     kNotPresent,
     {}},
    {"DongleWithoutDriver",
     std::vector{kMouse, kDongleWithoutDriver},
     true,
     {},
     false,
     kNoDriver,
     {}},
    {"TwoDonglesNeitherWithDriver",
     std::vector{kDongleWithOtherDriver, kDongleWithoutDriver},
     true,
     {},
     false,
     kNoDriver,
     {}},
    {"DongleReady", std::vector{kMouse, kDongle}, true, {}, true, nullptr, {kDongle.path}},
    {"CapitalsInHardwareId",
     std::vector{kDongleInCapitals},
     true,
     {},
     true,
     nullptr,
     {kDongleInCapitals.path}},
    {"DriverNameWithSuffix",
     std::vector{kDongleWithSuffixedDriver},
     true,
     {},
     true,
     nullptr,
     {kDongleWithSuffixedDriver.path}},
    // Only the dongle with the driver is opened, so the other one being held does not count.
    {"TwoDonglesOneWithDriver",
     std::vector{kDongle, kDongleWithoutDriver},
     true,
     {{kDongleWithoutDriver.path, ExclusiveOpen::Busy}},
     true,
     nullptr,
     {kDongle.path}},
    {"TwoDonglesWithDriverOpensTheLast",
     std::vector{kDongle, kSecondDongle},
     true,
     {},
     true,
     nullptr,
     {kSecondDongle.path}},
    {"DongleHeldElsewhere",
     std::vector{kDongle},
     true,
     {{kDongle.path, ExclusiveOpen::Busy}},
     false,
     kBusy,
     {kDongle.path}},
    {"DongleHeldElsewhereWithoutBusyTest",
     std::vector{kDongle},
     false,
     {{kDongle.path, ExclusiveOpen::Busy}},
     true,
     nullptr,
     {}},
    {"OpenFailingOtherwiseIsNotBusy",
     std::vector{kDongle},
     true,
     {{kDongle.path, ExclusiveOpen::Failed}},
     true,
     nullptr,
     {kDongle.path}},
};

class DongleCheckTest : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(DongleCheckTest, AnswersAndTellsTheOperatorWhy) {
    const Case& c = GetParam();
    FakeUsbDeviceEnumerator usb;
    usb.devices = c.devices;
    usb.openOutcomes = c.openOutcomes;
    FakeUserPrompts prompts;

    // Usable and unusable rows are both checked for the paths opened before the prompt is looked
    // at.
    EXPECT_EQ(DongleCheck(usb, prompts).Check(c.checkBusy), c.usable);

    EXPECT_EQ(usb.openedPaths, c.openedPaths);
    if (!c.message) {
        EXPECT_TRUE(prompts.shown.empty());
        return;
    }
    // A failed check shows exactly one plain message box, with a fixed caption and no icon.
    ASSERT_EQ(prompts.shown.size(), 1u);
    const auto& box = prompts.shown[0];
    EXPECT_EQ(box.kind, FakeUserPrompts::Kind::Message);
    EXPECT_EQ(box.text, c.message);
    EXPECT_EQ(box.caption, "Vornik Mirelo Over-the-Air Upgrader");
    EXPECT_EQ(box.icon, PromptIcon::None);
}

// Each row's `name` becomes the name of its test instance, so a failure names the case.
INSTANTIATE_TEST_SUITE_P(Cases, DongleCheckTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

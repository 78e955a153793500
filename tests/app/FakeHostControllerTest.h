#pragma once

#include <gtest/gtest.h>

#include "app/ControllerHarness.h"
#include "support/FakeHost.h"
#include "support/FakeUsbDeviceEnumerator.h"

namespace mirelo::test {

inline BleAddress Address(uint32_t lap) {
    BleAddress address;
    address.nap = 0x0002;
    address.uap = 0x5b;
    address.lap = lap;
    return address;
}

// The controller on a host whose reports each test injects.
class FakeHostControllerTest : public ::testing::Test, protected ControllerHarness {
protected:
    static constexpr uint32_t kConnection = 9;
    const UsbDevice kDongle{"USB\\VID_0A12&PID_0001\\SIM", "vornikusb", "/dev/sim-dongle"};

    FakeHostControllerTest() { usb.devices = std::vector<UsbDevice>{kDongle}; }
    ~FakeHostControllerTest() override { dlg.reset(); }

    // Creates the controller and runs its initialisation; answers what that answered.
    bool Init() {
        Create(host, usb);
        return dlg->OnInitDialog();
    }

    // Initialises, lets the host report ready and settles everything.
    void StartReady() {
        ASSERT_TRUE(Init());
        host.ReportValue(HostMessageType::InitConfirm, 1);
        loop.AdvanceBy(100);
        TakeLogs();
        host.TakeCalls();
    }

    // Scans and lists one device per address, the last one at the top.
    void ScanAndList(std::initializer_list<BleAddress> devices) {
        dlg->ToggleScan();
        host.ReportNothing(HostMessageType::ScanStateChanged);
        for (const auto& address : devices) {
            AdvertisingReport report;
            report.address = address;
            report.name = "Device " + std::to_string(address.lap);
            host.Report(HostMessageType::AdvertisingReport, report);
        }
        loop.RunUntilIdle();
    }

    // Selects `image` (written to the test directory) as the operator would.
    void ChooseImage(const std::string& content = "raw image") {
        prompts.fileAnswers.push_back(dir.Write("image.bin", content).string());
        dlg->SelectImageFile();
    }

    // Runs Update on the top row; the device answers the connection and its (empty) database.
    void UpdateAndConnect() {
        dlg->UpdateOrAbort();
        host.Report(HostMessageType::ConnectConfirm, ConnectConfirm{0, kConnection});
        host.Report(HostMessageType::DatabaseDiscovered, DatabaseDiscovered{});
        loop.RunUntilIdle();
    }

    FakeHost host{loop};
    FakeUsbDeviceEnumerator usb;
};

}  // namespace mirelo::test

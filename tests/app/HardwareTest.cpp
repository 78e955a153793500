/*
 * Tests how the controller reacts to its hardware: host failure reports, USB device changes,
 * suspend and resume, a replacement hardware check, and passkey display during bonding.
 * HardwareTest starts each test from a ready host. Failure cases check the messages shown, that
 * the tool ended and that settings were written. PasskeyTest first chooses an image, lists one
 * keyboard address, starts Update on it and confirms the connection, so the host's passkey and
 * bonding reports match the selected device. The fake prompt runs a callback while the passkey is
 * shown, standing in for reports that arrive while the prompt is open.
 */
#include "app/FakeHostControllerTest.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

class HardwareTest : public FakeHostControllerTest {
protected:
    void SetUp() override { StartReady(); }

    std::vector<std::string> Messages() const {
        std::vector<std::string> texts;
        for (const auto& shown : prompts.shown) texts.push_back(shown.text);
        return texts;
    }
    // Any settings write at all counts as the settings having been saved.
    bool SettingsSaved() const { return !settings.writes.empty(); }
};

struct HostFailureCase {
    uint32_t value;
    const char* message;  // nullptr: none, and the tool keeps running
};

TEST_F(HardwareTest, HostFailureReportsCloseTheToolAfterTheirMessage) {
    const HostFailureCase cases[] = {
        {0, nullptr},
        {1,
         "Unable to start up communication with the chip.\n\nPlease check that BLE host dongle "
         "is connected."},
        {2, "Lost communication with the chip."},
        {3,
         "BLE stack failure detected.\n\nPlease unplug the BLE host dongle, plug it once again "
         "and restart the application."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        prompts.shown.clear();
        settings.writes.clear();
        dlg.reset();
        heldLocks.clear();  // a new run of the tool
        StartReady();
        // Value 0 shows nothing and leaves the tool running; values 1 to 3 each show their own
        // text, end the tool and save the settings.
        host.ReportValue(HostMessageType::HostFailure, c.value);
        loop.RunUntilIdle();
        EXPECT_EQ(Messages(),
                  c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
        EXPECT_EQ(dlg->Ended(), c.message != nullptr);
        EXPECT_EQ(SettingsSaved(), c.message != nullptr);
        const auto logs = TakeLogs();
        // Every value, 0 included, logs the not-ready error exactly once.
        EXPECT_EQ(std::count(logs.begin(), logs.end(),
                             "LOG_ERROR Hardware is not ready. Restart the application and try "
                             "again."),
                  1);
    }
}

TEST_F(HardwareTest, DongleRemovalClosesTheToolOnlyWhenTheDongleIsGone) {
    dlg->OnDeviceChange(0x8004);  // another USB device went: the dongle is still there
    dlg->OnDeviceChange(0x0007);  // other codes are ignored
    loop.RunUntilIdle();
    EXPECT_FALSE(dlg->Ended());
    EXPECT_TRUE(prompts.shown.empty());

    usb.devices = std::vector<UsbDevice>{};
    // Once the dongle is missing from the enumerated devices, this device change shows the
    // message, ends the tool and saves the settings.
    dlg->OnDeviceChange(1);
    loop.RunUntilIdle();
    EXPECT_EQ(Messages(), std::vector<std::string>{
                              "Unable to detect the Vornik BT4.0 enabled USB device.\nEnsure it is "
                              "plugged in and re-start the application."});
    EXPECT_TRUE(dlg->Ended());
    EXPECT_TRUE(SettingsSaved());
}

using EarlyDongleRemovalTest = FakeHostControllerTest;

// Before InitConfirm the host is not ready, so even a change with the dongle gone neither ends the
// tool nor shows a message.
TEST_F(EarlyDongleRemovalTest, IsIgnoredBeforeTheHostIsReady) {
    ASSERT_TRUE(Init());
    usb.devices = std::vector<UsbDevice>{};
    dlg->OnDeviceChange(0x8004);
    loop.RunUntilIdle();
    EXPECT_FALSE(dlg->Ended());
    EXPECT_TRUE(prompts.shown.empty());
}

// The hardware check of another backend, scripted: it stands in for the dongle check.
class ScriptedHardwareCheck : public HardwareCheck {
public:
    explicit ScriptedHardwareCheck(UserPrompts& prompts) : m_prompts(prompts) {}

    // Records each call's checkBusy flag and, when unusable, shows its own message the way the
    // dongle check would.
    bool Check(bool checkBusy) override {
        calls.push_back(checkBusy);
        if (!usable) m_prompts.ShowMessage("The adapter is gone.", "", PromptIcon::None);
        return usable;
    }

    bool usable = true;
    std::vector<bool> calls;

private:
    UserPrompts& m_prompts;
};

class ReplacedHardwareCheckTest : public FakeHostControllerTest {
protected:
    ReplacedHardwareCheckTest() {
        usb.devices = std::vector<UsbDevice>{};  // the dongle check would refuse to start
        // Set before Create runs, so the controller is built with this check instead of the dongle
        // check.
        hardwareCheck = &check;
    }

    ScriptedHardwareCheck check{prompts};
};

TEST_F(ReplacedHardwareCheckTest, TheServicesCheckRunsAtTheStartAndOnDeviceRemoval) {
    StartReady();
    EXPECT_EQ(check.calls, std::vector<bool>{true});  // before the host starts, with busy test
    EXPECT_TRUE(prompts.shown.empty());

    dlg->OnDeviceChange(0x8004);  // still usable: the tool goes on
    loop.RunUntilIdle();
    EXPECT_FALSE(dlg->Ended());

    check.usable = false;
    dlg->OnDeviceChange(0x8004);
    loop.RunUntilIdle();
    // The start-up check runs with the busy test and each device change runs it without, so the
    // two changes add false twice.
    EXPECT_EQ(check.calls, (std::vector<bool>{true, false, false}));
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, "The adapter is gone.");
    EXPECT_TRUE(dlg->Ended());
}

TEST_F(ReplacedHardwareCheckTest, AFailedCheckKeepsTheHostFromStarting) {
    check.usable = false;
    EXPECT_FALSE(Init());
    EXPECT_EQ(check.calls, std::vector<bool>{true});
    // No host call may be the init call, so the host never started.
    for (const std::string& call : host.TakeCalls()) {
        EXPECT_EQ(call.find("VornikBleHostInit"), std::string::npos) << call;
    }
}

TEST_F(HardwareTest, SuspendStopsTheHostAndResumeStartsItAgain) {
    // MITM is switched on before the suspend so that its reapplication after resume can be seen.
    dlg->OnMitmClicked();
    // This broadcast stops the host at once with a single deinit call and marks the hardware not
    // ready.
    dlg->OnPowerBroadcast(4);
    EXPECT_TRUE(dlg->HardwareNotReady());
    EXPECT_EQ(host.TakeCalls(), std::vector<std::string>{"VornikBleHostDeinit()"});
    usb.devices = std::vector<UsbDevice>{};
    dlg->OnDeviceChange(0x8004);  // ignored while the hardware is not ready
    usb.devices = std::vector<UsbDevice>{kDongle};

    dlg->OnPowerBroadcast(7);
    // The restart after resume waits 2000 ms on the loop: at 1999 ms no host call has been made,
    // and the next millisecond makes both.
    loop.AdvanceBy(1999);
    EXPECT_TRUE(host.TakeCalls().empty());
    loop.AdvanceBy(1);
    EXPECT_EQ(host.TakeCalls(),
              (std::vector<std::string>{"VornikBleHostInit(0, 0)", "VornikBleHostStartWnd()"}));
    EXPECT_TRUE(dlg->BleInterface()->MitmProtection());  // applied again
    host.ReportValue(HostMessageType::InitConfirm, 1);
    loop.RunUntilIdle();
    EXPECT_FALSE(dlg->HardwareNotReady());
    EXPECT_FALSE(dlg->Ended());
}

TEST_F(HardwareTest, FailedRestartAfterResumeClosesTheToolAndSavesTheSettings) {
    dlg->OnPowerBroadcast(4);
    usb.devices = std::vector<UsbDevice>{};  // unplugged while suspended
    dlg->OnPowerBroadcast(6);
    // The delayed restart finds no dongle, so it shows one message, ends the tool and saves the
    // settings instead of starting the host.
    loop.AdvanceBy(2000);
    EXPECT_EQ(Messages().size(), 1u);
    EXPECT_TRUE(dlg->Ended());
    EXPECT_TRUE(SettingsSaved());
}

class PasskeyTest : public HardwareTest {
protected:
    // Shows as "00:02:5b:00:09:61" through Address.
    static constexpr uint32_t kKeyboard = 0x961;

    void SetUp() override {
        HardwareTest::SetUp();
        ChooseImage();
        ScanAndList({Address(kKeyboard)});
        dlg->Model().SelectRow(0);
        dlg->UpdateOrAbort();  // the keyboard becomes the selected device
        host.Report(HostMessageType::ConnectConfirm, ConnectConfirm{0, kConnection});
        loop.RunUntilIdle();
        host.TakeCalls();
    }

    // Shows the passkey; `whileShown` runs while the prompt is open.
    void DisplayPasskey(uint32_t passkey, std::function<void()> whileShown) {
        // whileShown is copied into the stored lambda because the prompt keeps it after this call
        // returns. The nested RunUntilIdle handles what it reported while the prompt is still
        // open.
        prompts.whilePasskeyShown = [&, whileShown] {
            whileShown();
            loop.RunUntilIdle();
        };
        host.Report(HostMessageType::PasskeyDisplay, PasskeyDisplay{Address(kKeyboard), passkey});
        loop.RunUntilIdle();
    }
    void Bonded(uint16_t status) {
        host.Report(HostMessageType::BondingResult, BondingResult{Address(kKeyboard), status});
    }
    std::vector<std::string> PasskeysShown() const {
        std::vector<std::string> shown;
        for (const auto& s : prompts.shown) {
            if (s.kind == FakeUserPrompts::Kind::Passkey) shown.push_back(s.text);
        }
        return shown;
    }
};

TEST_F(PasskeyTest, SuccessfulBondingClosesThePrompt) {
    DisplayPasskey(1234, [&] { Bonded(0); });
    // The passkey is shown as six digits padded with zeros, so 1234 becomes "001234".
    EXPECT_EQ(PasskeysShown(), std::vector<std::string>{"001234"});
    const auto calls = host.TakeCalls();
    // The first host call answers the passkey notification; a successful bonding closes the prompt
    // without any cancel call.
    EXPECT_EQ(calls.front(), "VornikBleHostPasskeyNotificationResult(1, 00:02:5b:00:09:61)");
    EXPECT_EQ(
        std::count(calls.begin(), calls.end(), "VornikBleHostCancelBonding(00:02:5b:00:09:61)"), 0);
}

TEST_F(PasskeyTest, FailedBondingsAreRetriedThreeTimes) {
    std::vector<bool> retryAllowed;
    for (int attempt = 0; attempt < 4; ++attempt) {
        DisplayPasskey(999999, [&] { Bonded(4); });
        retryAllowed.push_back(dlg->BleInterface()->BondRetryAllowed());
        const auto calls = host.TakeCalls();
        EXPECT_NE(
            std::find(calls.begin(), calls.end(), "VornikBleHostCancelBonding(00:02:5b:00:09:61)"),
            calls.end());
    }
    // A retry is still allowed after each of the first three failures; the fourth failure forbids
    // it.
    EXPECT_EQ(retryAllowed, (std::vector<bool>{true, true, true, false}));
    // Without a prompt a failure only forbids the retry.
    dlg->BleInterface()->SetBondRetryAllowed(true);
    Bonded(4);
    loop.RunUntilIdle();
    EXPECT_FALSE(dlg->BleInterface()->BondRetryAllowed());
}

TEST_F(PasskeyTest, DisconnectionClosesThePromptAndCancelsTheBonding) {
    // A disconnection reported while the passkey is shown closes the prompt.
    DisplayPasskey(42, [&] { host.Report(HostMessageType::Disconnected, Disconnected{1, 0x13}); });
    EXPECT_EQ(PasskeysShown(), std::vector<std::string>{"000042"});
    const auto calls = host.TakeCalls();
    EXPECT_NE(
        std::find(calls.begin(), calls.end(), "VornikBleHostCancelBonding(00:02:5b:00:09:61)"),
        calls.end());
}

TEST_F(PasskeyTest, BondingResultWithoutASelectedDeviceLeavesThePromptOpen) {
    prompts.passkeyAnswer = PromptResult::Ok;  // what the prompt ends with unless closed
    DisplayPasskey(7, [&] {
        dlg->BleInterface()->SetState(ConnectionState::Idle);  // the device is no longer selected
        Bonded(4);
    });
    const auto calls = host.TakeCalls();
    // Because the bonding result no longer matches a selected device, the prompt ends with the
    // scripted Ok and no bonding is cancelled.
    EXPECT_EQ(
        std::count(calls.begin(), calls.end(), "VornikBleHostCancelBonding(00:02:5b:00:09:61)"), 0);
}

}  // namespace

/*
 * Checks what the dialog does between its creation and its first idle state: loading stored
 * settings, naming the key database, refusing a second instance, and ending when the USB dongle or
 * the BLE host cannot be brought up. Settings live in an in-memory store under kSettingsKey. Tests
 * seed it with Store before Init or StartReady and read settings.writes after Close to see what
 * was saved. Log files are recognised by their OTAUpgradeLog_ prefix in the test directory.
 * Hardware failures are table-driven through HardwareStartTest, each case giving USB devices,
 * exclusive-open outcomes, host answers and the expected message.
 */
#include <filesystem>

#include "app/FakeHostControllerTest.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

using Stored = std::map<std::string, MemorySettingsStore::Value>;

class StartupTest : public FakeHostControllerTest {
protected:
    // Overwrites or adds values under kSettingsKey; every test here calls it before Init or
    // StartReady.
    void Store(const Stored& values) {
        for (const auto& [name, value] : values) settings.keys[kSettingsKey][name] = value;
    }
    std::vector<std::string> LogFiles() const {
        std::vector<std::string> names;
        // Lists only the top level of the test directory. The iteration order is unspecified, so
        // tests compare only empty or single-file results.
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            const auto name = entry.path().filename().string();
            if (name.rfind("OTAUpgradeLog_", 0) == 0) names.push_back(name);
        }
        return names;
    }
    // A failed ASSERT here returns only from this helper; gtest still records the failure, but the
    // calling test carries on.
    void Close() {
        dlg->OnClose();
        ASSERT_TRUE(dlg->Ended());
    }
};

TEST_F(StartupTest, WithoutStoredSettingsStartsWithTheDefaults) {
    StartReady();
    EXPECT_EQ(dlg->SettingsKey(), kSettingsKey);
    EXPECT_EQ(Text(IDC_KEY), COTAUpdateToolDlg::kDefaultKey);
    EXPECT_EQ(Text(IDC_MIN_VOLTAGE), "0");
    EXPECT_EQ(Text(IDC_IMAGE_PATH), "");
    EXPECT_FALSE(Model().Control(IDC_CHALLENGE_RESPONSE).checked);
    EXPECT_FALSE(Model().Control(IDC_MITM).checked);
    EXPECT_FALSE(Enabled(IDC_KEY));
    EXPECT_FALSE(Enabled(IDC_GENERATE_KEY));
    EXPECT_FALSE(dlg->BleInterface()->MitmProtection());
    EXPECT_TRUE(LogFiles().empty());
    EXPECT_EQ(Model().Log().Limit(), COTAUpdateToolDlg::kLogLimit);
    EXPECT_EQ(host.Calls().size(), 0u);

    // Position 9 leaves room for a time prefix such as "09:05:04 ", which is 9 characters.
    EXPECT_EQ(Model().Log().Text().find("Status: Initialising the tool...\n"), 9u);
    // The first connection state after ready enables Select and Scan; Update reads "Upgrade".
    EXPECT_EQ(EnabledAmong({IDC_SELECT_IMAGE, IDC_SCAN, IDC_UPDATE, IDC_REMOVE_PAIRING}),
              (std::vector<int>{IDC_SELECT_IMAGE, IDC_SCAN}));
    EXPECT_EQ(Text(IDC_UPDATE), "Upgrade");

    Close();
    // Closing saves exactly these five values, in this order; MITM Protection is not among them.
    EXPECT_EQ(settings.writes, (std::vector<std::string>{"Image Path", "LogToText", "LogPravel",
                                                         "SecretKey", "Challenge-Response"}));
    const auto& saved = settings.keys[kSettingsKey];
    EXPECT_EQ(std::get<std::string>(saved.at("SecretKey")), COTAUpdateToolDlg::kDefaultKey);
    EXPECT_EQ(std::get<uint32_t>(saved.at("LogToText")), 0u);
    // Closing while idle ends the dialog with IDCANCEL.
    EXPECT_EQ(dlg->Result(), COTAUpdateToolDlg::IDCANCEL);
}

// The operator sees which key database the bootloader runs will use, by its full path.
TEST_F(StartupTest, TheKeyDatabaseIsNamedOnceWithItsFullPath) {
    // MIRELO_KEY_DATABASE names a database that loads. The other two cases, a missing file and an
    // unterminated "<keys" document, each give a warning instead.
    const std::string valid = MIRELO_KEY_DATABASE;
    // Expected paths are made absolute and normalised, so a relative given path must still be
    // logged in full.
    const auto full = [](const std::filesystem::path& path) {
        return std::filesystem::absolute(path).lexically_normal().string();
    };
    const struct {
        std::string given;
        std::string logged;
    } cases[] = {
        {valid, "LOG_STATUS Key database loaded from " + full(valid) + "."},
        {(dir / "missing.xml").string(),
         "LOG_WARNING Could not load the key database \"" + full(dir / "missing.xml") + "\""},
        {dir.Write("broken.xml", "<keys").string(),
         "LOG_WARNING Could not load the key database \"" + full(dir / "broken.xml") + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        keyDatabase = c.given;
        // Each pass builds a fresh dialog. The reset and the clearing of heldLocks at the end of
        // the loop let the next Init pass the single-instance check.
        ASSERT_TRUE(Init());
        loop.AdvanceBy(100);
        std::vector<std::string> named;
        for (const auto& line : TakeLogs()) {
            // Both capitalisations are collected, so a second mention in either form fails the
            // size check.
            if (line.find("key database") != std::string::npos ||
                line.find("Key database") != std::string::npos) {
                named.push_back(line);
            }
        }
        ASSERT_EQ(named.size(), 1u);
        // A prefix check, so any text after the expected part is allowed.
        EXPECT_EQ(named[0].rfind(c.logged, 0), 0u) << named[0];
        dlg->OnClose();
        dlg.reset();
        heldLocks.clear();
    }
}

TEST_F(StartupTest, StoredValuesAreShownAndUsed) {
    // "/images/" is 8 characters; 8 + 251 gives 259, one under the 260-character path that the
    // next test shows is rejected.
    const std::string longPath = "/images/" + std::string(251, 'p');
    ASSERT_EQ(longPath.size(), 259u);
    Store({{"SecretKey", std::string("00112233445566778899aabbccddeeff")},
           {"Challenge-Response", 1u},
           {"MITM Protection", 1u},
           {"LogPravel", 1u},
           {"LogToText", 1u},
           {"Image Path", longPath}});
    ASSERT_TRUE(Init());
    EXPECT_EQ(host.Calls().front().Text(), "VornikBleHostInit(1, 0)");
    // Confirming the host start with 1 lets startup finish, and the loop then runs for 100 ms.
    host.ReportValue(HostMessageType::InitConfirm, 1);
    loop.AdvanceBy(100);

    EXPECT_EQ(Text(IDC_KEY), "00112233445566778899aabbccddeeff");
    EXPECT_TRUE(Model().Control(IDC_CHALLENGE_RESPONSE).checked);
    EXPECT_TRUE(Model().Control(IDC_MITM).checked);
    EXPECT_TRUE(dlg->BleInterface()->MitmProtection());
    EXPECT_EQ(Text(IDC_IMAGE_PATH), longPath);
    // LogToText set to 1 opens one log file, named from the fake clock, and the startup status
    // line goes into it with its time prefix.
    EXPECT_EQ(LogFiles(), std::vector<std::string>{"OTAUpgradeLog_070326090504.log"});
    EXPECT_NE(ReadFile(dir / "OTAUpgradeLog_070326090504.log")
                  .find("09:05:04 Status: Initialising the tool...\n"),
              std::string::npos);

    // The operator unticks MITM; the stored value is never written back.
    dlg->OnMitmClicked();
    EXPECT_FALSE(dlg->BleInterface()->MitmProtection());
    Close();
    EXPECT_EQ(std::get<uint32_t>(settings.keys[kSettingsKey].at("MITM Protection")), 1u);
    EXPECT_EQ(std::get<std::string>(settings.keys[kSettingsKey].at("Image Path")), longPath);
    // Not only is the stored value unchanged: no write to it was attempted at all.
    EXPECT_EQ(std::count(settings.writes.begin(), settings.writes.end(), "MITM Protection"), 0);
}

TEST_F(StartupTest, UnusableStoredValuesKeepTheirDefaults) {
    Store({{"SecretKey", std::string("0123456789abcdefg")},  // not a hex digit
           {"Challenge-Response", 2u},                       // only 1 ticks the box
           {"LogToText", 2u},                                // only 1 opens the file
           {"Image Path", std::string(260, 'p')}});          // longer than its buffer
    StartReady();
    // A rejected key leaves the box empty rather than falling back to kDefaultKey.
    EXPECT_EQ(Text(IDC_KEY), "");
    EXPECT_FALSE(Model().Control(IDC_CHALLENGE_RESPONSE).checked);
    EXPECT_FALSE(Enabled(IDC_KEY));
    EXPECT_TRUE(LogFiles().empty());
    EXPECT_EQ(Text(IDC_IMAGE_PATH), "");
}

TEST_F(StartupTest, WithoutASettingsKeyEverythingKeepsItsDefaultAndNothingIsWritten) {
    // Opening the settings key fails, so the defaults stay and Close writes nothing.
    settings.failOpen = true;
    StartReady();
    EXPECT_EQ(Text(IDC_KEY), COTAUpdateToolDlg::kDefaultKey);
    Close();
    EXPECT_TRUE(settings.writes.empty());
}

TEST_F(StartupTest, ASecondCopyIsRefusedAfterCreatingItsLogFile) {
    Store({{"LogToText", 1u}});
    // Holding the named instance lock makes this Init act as the second copy.
    heldLocks.insert(COTAUpdateToolDlg::kInstanceMutexName);  // the first copy runs
    EXPECT_FALSE(Init());
    EXPECT_TRUE(dlg->Ended());
    EXPECT_EQ(dlg->Result(), 0);
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text,
              "Another instance of the Vornik Mirelo Over-the-Air Upgrader application is "
              "already running");
    EXPECT_EQ(prompts.shown[0].caption, "Vornik Mirelo Over-the-Air Upgrader");
    EXPECT_TRUE(host.Calls().empty());
    // The log file exists but stays empty, because the refusal comes after it was created.
    EXPECT_EQ(LogFiles().size(), 1u);
    EXPECT_EQ(ReadFile(dir / LogFiles()[0]), "");
}

// One way for hardware startup to fail. A null message means the tool ends without any prompt, as
// in the two host-call cases.
struct HardwareFailure {
    const char* name;
    std::vector<UsbDevice> devices;
    std::map<std::string, ExclusiveOpen> openOutcomes;
    // Maps a host call name to the value it returns; the cases below use 0 to make that call fail.
    std::map<std::string, int> hostAnswers;
    const char* message;  // nullptr: no message box
};

class HardwareStartTest : public StartupTest,
                          public ::testing::WithParamInterface<HardwareFailure> {};

// Whatever fails, Init returns false, the dialog ends with result 0, only the case's message is
// shown, no log text appears after a second, and no setting is written.
TEST_P(HardwareStartTest, FailureEndsTheToolAfterTheDongleMessage) {
    const auto& failure = GetParam();
    usb.devices = failure.devices;
    usb.openOutcomes = failure.openOutcomes;
    for (const auto& [op, answer] : failure.hostAnswers) host.Answer(op, answer);
    EXPECT_FALSE(Init());
    EXPECT_TRUE(dlg->Ended());
    EXPECT_EQ(dlg->Result(), 0);
    std::vector<std::string> messages;
    for (const auto& shown : prompts.shown) messages.push_back(shown.text);
    EXPECT_EQ(messages, failure.message ? std::vector<std::string>{failure.message}
                                        : std::vector<std::string>{});
    loop.AdvanceBy(1000);
    EXPECT_TRUE(Model().Log().Text().empty());  // no log timer runs
    EXPECT_TRUE(settings.writes.empty());
}

// Unlike the NoDriver entry, this dongle has a driver name, so only the open or host steps can
// fail.
const UsbDevice kSimDongle{"USB\\VID_0A12&PID_0001\\SIM", "vornikusb", "/dev/sim-dongle"};

// The name generator uses each case's name, so tests read as
// Cases/HardwareStartTest.FailureEndsTheToolAfterTheDongleMessage/NoDongle.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareStartTest,
    ::testing::Values(
        HardwareFailure{"NoDongle",
                        {},
                        {},
                        {},
                        "Unable to detect the Vornik BT4.0 enabled USB device.\nEnsure it is "
                        "plugged in and re-start the application."},
        HardwareFailure{"NoDriver",
                        {UsbDevice{"USB\\VID_0A12&PID_0001\\SIM", "", "/dev/sim-dongle"}},
                        {},
                        {},
                        "The Vornik Nimbrel Bluetooth driver is not installed\nfor the connected "
                        "Vornik BT4.0 USB device.\nInstall the driver and re-start the "
                        "application.\n\nRefer to DR-518207-UG for instructions on\ninstalling "
                        "the driver."},
        HardwareFailure{"DongleBusy",
                        {kSimDongle},
                        {{"/dev/sim-dongle", ExclusiveOpen::Busy}},
                        {},
                        "Another process is using the Vornik BT4.0 enabled USB device. Terminate "
                        "that process and restart the application."},
        HardwareFailure{"HostDoesNotStart", {kSimDongle}, {}, {{"VornikBleHostInit", 0}}, nullptr},
        HardwareFailure{
            "HostDoesNotAttach", {kSimDongle}, {}, {{"VornikBleHostStartWnd", 0}}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

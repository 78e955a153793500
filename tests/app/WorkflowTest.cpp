/*
 * Drives the upgrade workflow against a scripted host. The fixture starts the tool, chooses an
 * image, lists one device from a scan that is still running and selects it. It then drops the
 * resulting logs, replies, host calls and prompts, so each test sees only its own. Tests press
 * Update or Abort, post events or host reports, and advance the fake loop. They then check
 * buttons, host calls, logs and UPGRADER_IDLE replies at each stage of a run: connecting,
 * discovering, a device with no method, and closing mid-run.
 */
#include <filesystem>

#include "app/FakeHostControllerTest.h"
#include "core/EventBus.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

// The buttons whose enabled state the tests compare; expectations list them in this same order.
const std::initializer_list<int> kButtons = {IDC_SELECT_IMAGE, IDC_SCAN, IDC_REMOVE_PAIRING,
                                             IDC_UPDATE, IDC_DEVICE_LIST};

// One device listed and selected, an image chosen, the scan still running.
class WorkflowTest : public FakeHostControllerTest {
protected:
    // The draining comes last because each setup step leaves logs, replies, calls or prompts that
    // would otherwise show up in a test's first assertions.
    void SetUp() override {
        StartReady();
        ChooseImage();
        ScanAndList({Address(1)});
        dlg->Model().SelectRow(0);
        TakeLogs();
        TakeReplies();
        host.TakeCalls();
        prompts.shown.clear();
    }
    bool Has(const std::vector<std::string>& calls, const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
};

TEST_F(WorkflowTest, SelectionAndImageEnableUpdate) {
    EXPECT_EQ(EnabledAmong(kButtons),
              (std::vector<int>{IDC_SELECT_IMAGE, IDC_SCAN, IDC_UPDATE, IDC_DEVICE_LIST}));
    // Renaming the selected device counts as a change that is not a selection.
    PostEvent(EV_DEVICE_FOUND, DeviceEntry{"New name", Address(1)});
    loop.RunUntilIdle();
    EXPECT_FALSE(Enabled(IDC_UPDATE));
    // A paired device enables Remove Pairing when it becomes selected.
    PairedDeviceRecord paired;
    paired.address = Address(2);
    host.pairedDevices = {paired};
    PostEvent(EV_DEVICE_FOUND, DeviceEntry{"Paired", Address(2)});
    loop.RunUntilIdle();
    // Row 0 is now the paired device. The index checks further down only hold if newly found rows
    // go to the top.
    dlg->Model().SelectRow(0);
    EXPECT_EQ(EnabledAmong({IDC_UPDATE, IDC_REMOVE_PAIRING}),
              (std::vector<int>{IDC_UPDATE, IDC_REMOVE_PAIRING}));
    dlg->RemoveSelectedPairing();
    EXPECT_TRUE(Has(host.TakeCalls(), "VornikBleHostDebond(00:02:5b:00:00:02)"));
    EXPECT_EQ(Model().Rows().size(), 2u);  // until the host reports the removal

    // Selecting by name or address: the last matching row wins.
    PostEvent(EV_DEVICE_FOUND, DeviceEntry{"Paired", Address(3)});
    loop.RunUntilIdle();
    EXPECT_TRUE(dlg->SelectDeviceByText("Paired"));
    EXPECT_EQ(Model().Rows()[*Model().Selection()].address, "00:02:5b:00:00:02");
    EXPECT_TRUE(dlg->SelectDeviceByText("00:02:5b:00:00:01"));
    EXPECT_EQ(*Model().Selection(), 2u);
    EXPECT_FALSE(dlg->SelectDeviceByText("Nobody"));
}

TEST_F(WorkflowTest, UpdateWithAMissingImageOnlyStopsTheScan) {
    // Deleting the image after selection makes Update fail its image check; the only host call
    // made is stopping the scan.
    std::filesystem::remove(dir / "image.bin");
    dlg->UpdateOrAbort();
    loop.RunUntilIdle();
    EXPECT_EQ(TakeLogs(),
              (std::vector<std::string>{
                  "LOG_STATUS Scanning for devices aborted.",
                  "LOG_ERROR The selected image file is invalid or does not exist. Please select "
                  "a valid image file and retry."}));
    EXPECT_EQ(host.TakeCalls(), std::vector<std::string>{"VornikBleHostStopLESearch()"});
    EXPECT_FALSE(dlg->UpgradeInProgress());
    EXPECT_EQ(Text(IDC_SCAN), "S&can for Device");
    EXPECT_EQ(EnabledAmong(kButtons),
              (std::vector<int>{IDC_SELECT_IMAGE, IDC_SCAN, IDC_UPDATE, IDC_DEVICE_LIST}));
}

TEST_F(WorkflowTest, AbortWhileConnectingReturnsToIdleAtOnce) {
    dlg->UpdateOrAbort();
    EXPECT_EQ(Text(IDC_UPDATE), "Abort");
    // During a run, only the Update button, now labelled Abort, stays enabled among kButtons.
    EXPECT_EQ(EnabledAmong(kButtons), std::vector<int>{IDC_UPDATE});
    EXPECT_TRUE(Enabled(IDC_PROGRESS));
    loop.RunUntilIdle();
    TakeLogs();
    host.TakeCalls();

    // A second press while still connecting cancels the connect request and goes idle at once,
    // without waiting for a host report.
    dlg->UpdateOrAbort();
    loop.RunUntilIdle();
    EXPECT_TRUE(Has(host.TakeCalls(), "VornikBleHostCancelConnect()"));
    EXPECT_TRUE(TakeLogs().empty());
    EXPECT_EQ(TakeReplies(), std::vector<std::string>{"UPGRADER_IDLE"});
    EXPECT_FALSE(dlg->UpgradeInProgress());
    EXPECT_EQ(Text(IDC_UPDATE), "Upgrade");
    EXPECT_EQ(EnabledAmong(kButtons),
              (std::vector<int>{IDC_SELECT_IMAGE, IDC_SCAN, IDC_REMOVE_PAIRING, IDC_UPDATE,
                                IDC_DEVICE_LIST}));
    loop.AdvanceBy(20000);  // the connect timer is gone
    EXPECT_TRUE(TakeLogs().empty());
}

TEST_F(WorkflowTest, ConnectionTimesOutAfterFifteenSeconds) {
    dlg->UpdateOrAbort();
    // The logs up to just before the limit are discarded, so only the time-out line remains for
    // the check.
    loop.AdvanceBy(14999);
    TakeLogs();
    host.TakeCalls();
    loop.AdvanceBy(1);
    EXPECT_EQ(TakeLogs(), std::vector<std::string>{"LOG_ERROR Device connection timed out"});
    EXPECT_TRUE(Has(host.TakeCalls(), "VornikBleHostCancelConnect()"));
    EXPECT_FALSE(dlg->UpgradeInProgress());
    EXPECT_TRUE(Enabled(IDC_SCAN));
}

TEST_F(WorkflowTest, AbortAfterDiscoveringDisconnectsAtTheNextConnected) {
    dlg->UpdateOrAbort();
    // A successful connect confirm moves the run past connecting, so the 15 s timer no longer
    // applies.
    host.Report(HostMessageType::ConnectConfirm, ConnectConfirm{0, kConnection});
    loop.AdvanceBy(30000);  // Discovering: no time-out any more
    EXPECT_TRUE(dlg->UpgradeInProgress());
    dlg->UpdateOrAbort();
    // In this stage Abort only marks the run, which stays in progress until the next host report.
    EXPECT_EQ(Text(IDC_UPDATE), "Aborting");
    EXPECT_TRUE(dlg->UpgradeInProgress());
    host.TakeCalls();

    host.Report(HostMessageType::DatabaseDiscovered, DatabaseDiscovered{});
    loop.RunUntilIdle();
    // That report triggers a cancel, then a disconnect of the open connection.
    EXPECT_EQ(host.TakeCalls(),
              (std::vector<std::string>{"VornikBleHostCancel()", "VornikBleHostDisconnect(9)"}));
    // Only the disconnection report ends the run and sends UPGRADER_IDLE.
    host.Report(HostMessageType::Disconnected, Disconnected{0, 0x16});
    loop.RunUntilIdle();
    EXPECT_FALSE(dlg->UpgradeInProgress());
    EXPECT_EQ(TakeReplies(), std::vector<std::string>{"UPGRADER_IDLE"});
}

TEST_F(WorkflowTest, DeviceWithoutAnyMethodIsDisconnected) {
    UpdateAndConnect();
    const auto logs = TakeLogs();
    EXPECT_EQ(logs.back(), "LOG_ERROR Failed to find supported OTA update methods on the Device.");
    const auto calls = host.TakeCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"VornikBleHostCancel()", "VornikBleHostDisconnect(9)"}));
    EXPECT_FALSE(std::filesystem::exists(dir / "OTATmp.Img"));  // the working copy is gone
    // The idle reply waits for the host to report the disconnection.
    EXPECT_TRUE(TakeReplies().empty());
    host.Report(HostMessageType::Disconnected, Disconnected{0, 0x16});
    loop.RunUntilIdle();
    EXPECT_EQ(TakeReplies(), std::vector<std::string>{"UPGRADER_IDLE"});
    EXPECT_TRUE(Enabled(IDC_SCAN));
}

TEST_F(WorkflowTest, StateOfAnotherDeviceCountsAsIdle) {
    dlg->UpdateOrAbort();
    // A connection state for address 7, not the selected device, puts the tool back to idle.
    PostEvent(EV_CONNECTION_STATE, Address(7));
    loop.RunUntilIdle();
    EXPECT_FALSE(dlg->UpgradeInProgress());
    EXPECT_TRUE(Enabled(IDC_SELECT_IMAGE));
}

TEST_F(WorkflowTest, CloseDuringARunAsksFirst) {
    dlg->UpdateOrAbort();
    dlg->OnClose();  // answered No
    EXPECT_FALSE(dlg->Ended());
    EXPECT_TRUE(dlg->UpgradeInProgress());
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, "Download is in progress. Do you still want to continue?");
    EXPECT_EQ(prompts.shown[0].icon, PromptIcon::Warning);

    // An outcome the run's engine posted just before the window closed is not reported: the
    // run went with the window.
    PostEvent(EV_UPGRADE_STATUS, UpgradeStatus{STATUS_ABORTED, 100});
    prompts.yesNoAnswers.push_back(true);
    dlg->OnClose();
    EXPECT_TRUE(dlg->Ended());
    EXPECT_EQ(prompts.shown.size(), 2u);  // asked once more, not again by the cancel step
    EXPECT_FALSE(settings.writes.empty());
    EXPECT_TRUE(Model().Rows().empty());
    // The only UPGRADER_IDLE comes from closing; running the loop afterwards delivers the posted
    // aborted status without a further reply.
    EXPECT_EQ(TakeReplies(), std::vector<std::string>{"UPGRADER_IDLE"});
    loop.RunUntilIdle();
    EXPECT_TRUE(TakeReplies().empty());
}

}  // namespace

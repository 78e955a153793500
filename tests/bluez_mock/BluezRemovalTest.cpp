// A device that vanishes and an adapter that is unplugged while `mirelo-ota update --backend
// bluez` runs: the run ends as the control rules say, with exit 1 and the outcome on stderr.

#include "bluez_mock/BluezToolTest.h"

namespace mirelo::test {
namespace {

class BluezRemovalTest : public BluezToolTest {
protected:
    // Starts the VM upgrade of the headset and waits until its transfer is under way (three
    // progress reports).
    std::unique_ptr<ChildProcess> StartTransfer() {
        auto tool = StartUpdate("Mirelo Headset", "sample-flash.xuv");
        EXPECT_TRUE(tool->ReadUntil(
            [](const std::string&, const std::string& err) {
                size_t reports = 0;
                for (size_t at = err.find("UPGRADE_PROGRESS="); at != std::string::npos;
                     at = err.find("UPGRADE_PROGRESS=", at + 1)) {
                    ++reports;
                }
                return reports >= 3;
            },
            kRunTimeoutMs))
            << tool->Err();
        return tool;
    }
};

TEST_F(BluezRemovalTest, ADeviceRemovedDuringTheTransferFailsTheRun) {
    StartMock();
    auto tool = StartTransfer();
    MockCall("RemoveMockDevice", std::string(kHeadset));
    const Run run = Finish(*tool);
    EXPECT_EQ(run.exit, 1);
    // The link is reported lost (bluetoothd gives no reason), and the engine fails the run.
    EXPECT_NE(run.out.find("Disconnected from the device (source = 0x0, reason= 0x13)."),
              std::string::npos);
    EXPECT_EQ(LastLine(run.err), "Image transfer failed (code =0x5).") << run.err;
}

TEST_F(BluezRemovalTest, AnAdapterRemovedDuringTheTransferClosesTheTool) {
    StartMock();
    auto tool = StartTransfer();
    MockCall("RemoveAdapter", std::string("hci0"));
    const Run run = Finish(*tool);
    // The operator is told, as for an unplugged dongle, and the tool closes.
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find(": No Bluetooth adapter was found. Plug one in and restart the "
                           "application.\n"),
              std::string::npos)
        << run.err;
}

}  // namespace
}  // namespace mirelo::test

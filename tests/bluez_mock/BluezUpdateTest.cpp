// Whole upgrades with `mirelo-ota update --backend bluez` through real D-Bus calls: each
// method, the passkey flow through the agent, a database resolved too early, retried and
// refused writes.

#include <functional>

#include "bluez_mock/BluezToolTest.h"

namespace mirelo::test {
namespace {

class BluezUpdateTest : public BluezToolTest {};

// A device to upgrade, the image it takes and the method it runs.
struct UpdateCase {
    const char* device;
    const char* address;
    const char* image;
    const char* method;
};

TEST_F(BluezUpdateTest, UpdatesADeviceWithEachMethod) {
    const UpdateCase cases[] = {
        {"Mirelo Tag 1", kTag1, "sample-eeprom.img", "bootloader"},
        {"Mirelo Tag 2", kTag2, "sample-eeprom.img", "bootloader"},
        {"Mirelo Headset", kHeadset, "sample-flash.xuv", "vmupgrade"},
    };
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.device);
        StartMock();
        const Run run = Update(c.device, c.image);
        EXPECT_EQ(run.exit, 0) << run.err;
        EXPECT_NE(run.out.find("Device has been updated successfully."), std::string::npos);
        // The device's own check judged the image it received.
        const auto dump = Dump(c.address);
        ASSERT_FALSE(dump.is_null());
        EXPECT_EQ(dump["method"], c.method);
        EXPECT_EQ(dump["outcome"], "complete");
        if (dump["method"] == "bootloader") {
            EXPECT_EQ(dump["checksumsValid"], true);
            EXPECT_EQ(dump["identityPreserved"], true);
        }
    }
}

TEST_F(BluezUpdateTest, TwoProcessesUpdateTwoDevicesOnOneAdapterAtOnce) {
    // Each process has its own connection to bluetoothd, its own discovery, link and agent
    // on the one adapter. bluetoothd asks the agent that became the default last to
    // authorize its pairing of the Just Works tag: that of either process.
    const UpdateCase cases[] = {
        {"Mirelo Tag 3", kTag3, "sample-eeprom.img", "bootloader"},
        {"Mirelo Headset", kHeadset, "sample-flash.xuv", "vmupgrade"},
    };
    StartMock();
    std::vector<std::unique_ptr<ChildProcess>> tools;
    for (const UpdateCase& c : cases) {
        tools.push_back(StartUpdate(c.device, c.image, std::string("run-") + c.method));
    }
    std::string outputs;
    for (size_t i = 0; i < tools.size(); ++i) {
        const UpdateCase& c = cases[i];
        SCOPED_TRACE(c.device);
        const Run run = Finish(*tools[i]);
        outputs += run.out;
        EXPECT_EQ(run.exit, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("Device has been updated successfully."), std::string::npos);
        const auto dump = Dump(c.address);
        ASSERT_FALSE(dump.is_null());
        EXPECT_EQ(dump["method"], c.method);
        EXPECT_EQ(dump["outcome"], "complete");
        EXPECT_EQ(dump["completedTransfers"], 1);  // the device received its image once
        if (dump["method"] == "bootloader") {
            EXPECT_EQ(dump["checksumsValid"], true);
            EXPECT_EQ(dump["identityPreserved"], true);
        }
    }
    // The pairing was authorized once, by the tag's own process or for it by the other.
    const auto count = [&](const std::string& text) {
        size_t n = 0;
        for (auto at = outputs.find(text); at != std::string::npos; at = outputs.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Pairing request received.") +
                  count("Pairing request for device 0x." + std::string(kTag3) +
                        " (linked by another program) accepted."),
              1u)
        << outputs;
}

// --adapter names the adapter a run drives and locks; one bluetoothd does not have is refused
// with the names of those it has.
TEST_F(BluezUpdateTest, RunsOnTheAdapterItNames) {
    StartMock();
    MockCall("AddMockAdapterNamed", std::string("hci1"));
    const struct {
        const char* adapter;
        int exit;
        const char* text;
    } cases[] = {
        {"hci1", 0, "Device has been updated successfully."},
        {"hci7", 4, "No Bluetooth adapter named \"hci7\" was found. The adapters are: hci0, hci1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adapter);
        const Run run = Finish(*mock->StartTool(
            {"update", "--backend", "bluez", "--adapter", c.adapter, "--image",
             Sample("sample-eeprom.img"), "--device", "Mirelo Tag 1", "--scan-seconds", "10"},
            std::string("run-") + c.adapter));
        EXPECT_EQ(run.exit, c.exit) << run.err;
        EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
    }
}

TEST_F(BluezUpdateTest, BondsThroughTheAgentBeforeTheUpgrade) {
    struct Case {
        const char* device;
        const char* address;
        bool passkeyShown;  // DisplayPasskey, else RequestConfirmation (Just Works)
    } cases[] = {
        {"Mirelo Keyboard", kKeyboard, true},
        {"Mirelo Tag 3", kTag3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        StartMock();
        const Run run = Update(c.device, "sample-eeprom.img");
        EXPECT_EQ(run.exit, 0) << run.err;
        EXPECT_EQ(run.err.find(std::string("Passkey: ") + kPasskey) != std::string::npos,
                  c.passkeyShown)
            << run.err;
        EXPECT_TRUE(mock->Property(MockBluez::DevicePath(c.address), "org.bluez.Device1", "Paired")
                        .get<bool>());
        EXPECT_EQ(Dump(c.address)["outcome"], "complete");
    }
}

// The bootloader's data characteristic, which takes the image in chunks.
constexpr const char* kDataTransfer = "00001014-d102-11e1-9b23-00025b00a5a5";

TEST_F(BluezUpdateTest, UpdatesWhenBluetoothdResolvesEarlyOrIsBusy) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        // The characteristics appear 100 ms after ServicesResolved turned true.
        {"ServicesResolvedTooEarly",
         [this] { MockCall("SetEarlyResolve", std::string(kTag1), 100u); }},
        // Three data writes are answered InProgress and must be tried again.
        {"WritesInProgress",
         [this] {
             MockCall("InjectError", std::string(kTag1), std::string(kDataTransfer),
                      std::string("write"), std::string("InProgress"), 3u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartMock();
        c.arrange();
        const Run run = Update("Mirelo Tag 1", "sample-eeprom.img");
        EXPECT_EQ(run.exit, 0) << run.err;
        const auto dump = Dump(kTag1);
        ASSERT_FALSE(dump.is_null());
        EXPECT_EQ(dump["outcome"], "complete");
        EXPECT_EQ(dump["checksumsValid"], true);
    }
}

TEST_F(BluezUpdateTest, AWriteErrorEndsTheRunWithItsStatus) {
    // The first data chunk is refused with one of the device's own ATT codes, which bluetoothd
    // passes on in the error text; the engine must get the code itself.
    struct Case {
        const char* injected;
        const char* logLine;  // what the engine logs for the status
        const char* outcome;  // the last line on stderr
    } cases[] = {
        {"Failed:0x81", "Error: Update failed because image is too big.",
         "Image transfer aborted (code =0x8)."},
        {"Failed:0x83", "Error: Update failed because battery level is low.",
         "Image transfer aborted (code =0x8)."},
        // bluetoothd answers insufficient authorization with NotAuthorized: no request for
        // encryption, no repetition, however often the device refuses.
        {"Failed:0x08", "Updating device...", "Download cancelled."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.injected);
        StartMock();
        MockCall("InjectError", std::string(kTag1), std::string(kDataTransfer),
                 std::string("write"), std::string(c.injected), 1000u);
        const Run run = Update("Mirelo Tag 1", "sample-eeprom.img");
        EXPECT_EQ(run.exit, 1);
        EXPECT_NE(run.out.find(c.logLine), std::string::npos) << run.out;
        EXPECT_EQ(LastLine(run.err), c.outcome);
    }
}

}  // namespace
}  // namespace mirelo::test

// `mirelo-ota update --backend bluez` against a mock that behaves as bluetoothd 5.66 does where
// it is harder on a client than a plain GATT host: its GATT cache under each policy, the
// pairing it starts by itself and the devices it keeps after they went silent.

#include <chrono>
#include <cstdlib>

#include "app/ExitStatus.h"
#include "bluez_mock/BluezToolTest.h"

namespace mirelo::test {
namespace {

// A bootloader device whose bootloader keeps the application's Battery service at the same
// handles with other characteristics: bluetoothd serves that service from its cache.
std::string KeepsBatteryRangeFleet(const char* security) {
    return std::string(R"({"devices": [
  {"name": "Mirelo Tag 1", "address": "00:02:5b:00:a5:a5", "type": "bootloader",
   "keyAccess": "request", "expectsEeprom": true, "bootloaderKeepsBatteryRange": true,
   "security": ")") +
           security + R"("}]})";
}

class BluezDaemonTest : public BluezToolTest {
protected:
    void TearDown() override { ::unsetenv("MIRELO_BLUETOOTHD_CONF"); }

    // A mock with bluetoothd's cache `policy`, and the tool reading it from a main.conf that
    // says the same.
    void StartWithCachePolicy(const std::string& fleet, const std::string& policy) {
        mock = std::make_unique<MockBluez>(MockBluez::Options{fleet, false});
        ASSERT_EQ(mock->Error(), "");
        MockCall("SetCachePolicy", policy);
        const auto conf = mock->Directory().Write(
            "main.conf",
            "[General]\n#Name = BlueZ\n\n[GATT]\n# Default: always\nCache = " + policy + "\n");
        ::setenv("MIRELO_BLUETOOTHD_CONF", conf.c_str(), 1);
    }
    static bool Has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
};

constexpr const char* kCacheNote = "bluetoothd keeps the GATT databases of all devices";
constexpr const char* kRemoval =
    "Removing the device from bluetoothd's cache so that its database is read anew.";

TEST_F(BluezDaemonTest, UpdatesAnUnpairedDeviceUnderEachCachePolicy) {
    // With the cache, the switch to the bootloader would hand the tool the application's
    // Battery objects, whose notification switch reaches a handle that is no CCCD any more.
    // Without it, bluetoothd removes the objects before it says that the link is down.
    struct Case {
        const char* policy;
        bool removed;  // the device is removed from bluetoothd before the reconnection
    } cases[] = {{"always", true}, {"no", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        StartWithCachePolicy(KeepsBatteryRangeFleet("none"), c.policy);
        const Run run = Update("Mirelo Tag 1", "sample-eeprom.img");
        EXPECT_EQ(run.exit, kExitOk) << run.out << run.err;
        EXPECT_EQ(Has(run.out, kRemoval), c.removed) << run.out;
        // bluetoothd's own record of the calls it served.
        EXPECT_EQ(Has(ReadFile(mock->Directory() / "dbusmock.log"), "RemoveDevice"), c.removed);
        EXPECT_EQ(Has(run.out, kCacheNote), c.removed) << run.out;
        const auto dump = Dump(kTag1);
        ASSERT_FALSE(dump.is_null());
        EXPECT_EQ(dump["outcome"], "complete");
        EXPECT_EQ(dump["checksumsValid"], true);
        EXPECT_EQ(dump["identityPreserved"], true);
    }
}

TEST_F(BluezDaemonTest, StopsBeforeWritingToAPairedDevicesCachedDatabase) {
    // bluetoothd pairs the Just Works device by itself on its first refusal; a paired device
    // keeps its cache, so after the switch the run ends with the fix, before any write.
    StartWithCachePolicy(KeepsBatteryRangeFleet("justworks"), "always");
    const Run run = Update("Mirelo Tag 1", "sample-eeprom.img");
    EXPECT_EQ(run.exit, kExitFailed);
    EXPECT_TRUE(Has(run.out,
                    "After the switch to its bootloader the device's database may be "
                    "bluetoothd's cached copy"))
        << run.out;
    EXPECT_TRUE(Has(run.out, "Set \"Cache = no\" in section [GATT] of /etc/bluetooth/main.conf"));
    EXPECT_FALSE(Has(run.out, "Connected to the OTA bootloader.")) << run.out;
    EXPECT_TRUE(Dump(kTag1).is_null());
}

TEST_F(BluezDaemonTest, ReportsTheBondingsBluetoothdMakesByItself) {
    // Neither device answers before the link is secure; bluetoothd pairs through the tool's
    // agent (the passkey shown, or a Just Works authorization) and repeats the request.
    struct Case {
        const char* device;
        const char* address;
        bool passkeyShown;
    } cases[] = {{"Mirelo Keyboard", kKeyboard, true}, {"Mirelo Tag 3", kTag3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        StartMock();
        const Run run = Update(c.device, "sample-eeprom.img");
        EXPECT_EQ(run.exit, kExitOk) << run.err;
        EXPECT_EQ(Has(run.err, std::string("Passkey: ") + kPasskey), c.passkeyShown) << run.err;
        // The bonding reaches the tool: the passkey box closes and the device is paired.
        EXPECT_TRUE(Has(run.out, std::string("Bonded to device 0x.") + c.address)) << run.out;
        EXPECT_EQ(Dump(c.address)["outcome"], "complete");
    }
}

TEST_F(BluezDaemonTest, AKnownDeviceThatIsSilentIsNotFound) {
    // bluetoothd still lists the tag it knows, without an RSSI: it is not there.
    mock = std::make_unique<MockBluez>(MockBluez::Options{Fleet(), true});
    ASSERT_EQ(mock->Error(), "");
    MockCall("SetMockAdvertising", std::string(kTag1), false);
    const auto started = std::chrono::steady_clock::now();
    const Run run = Finish(
        *mock->StartTool({"update", "--backend", "bluez", "--image", Sample("sample-eeprom.img"),
                          "--device", "Mirelo Tag 1", "--scan-seconds", "3"}));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    EXPECT_EQ(run.exit, kExitNotFound) << run.out << run.err;
    EXPECT_LT(seconds, 15);
    // The others, which advertise, are listed as seen.
    EXPECT_TRUE(Has(run.err, "Mirelo Headset")) << run.err;
    EXPECT_TRUE(Dump(kTag1).is_null());
}

}  // namespace
}  // namespace mirelo::test

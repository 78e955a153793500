// The adapter the backend uses on a mock bluetoothd with two adapters: the first one unless
// the settings name another, and a name bluetoothd does not have answered with the names it
// has.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bluez/BluezHost.h"
#include "bluez_mock/LoopWait.h"
#include "bluez_mock/MockBluez.h"
#include "platform/QtEventLoop.h"

namespace mirelo::test {
namespace {

// The tag the mock advertises; test 267 expects its device object under hci1.
constexpr const char* kTag = "00:02:5b:00:a5:a5";
constexpr uint32_t kWaitTimerId = 0x7E59;
// The longest each RunLoopUntil waits, in milliseconds.
constexpr uint32_t kTimeoutMs = 5000;

// A mock bluetoothd with its first adapter and an added hci1. The system bus is pointed at it
// before any host exists.
class BluezAdapterChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mock.Error(), "");
        // Adds the second adapter, which is why every probe lists hci0 and hci1.
        mock.Mock()
            .callMethod("AddMockAdapterNamed")
            .onInterface("org.bluez.Mock")
            .withArguments(std::string("hci1"));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", mock.Address().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        // Deletes objects queued for deferred deletion while the QCoreApplication member still
        // exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    MockBluez mock{{"", false}};
    int argc = 1;
    char name[16] = "bluez_mock";
    char* argv[2] = {name, nullptr};
    // Members are built in declaration order, so app exists before loop and outlives it.
    QCoreApplication app{argc, argv};
    QtEventLoop loop;
};

// An empty name picks the first adapter, and a name that is listed picks that adapter. An unlisted
// name gives NotNamed, a failed init and an empty AdapterPath. The probe lists both adapters in
// every case and echoes the name asked for.
TEST_F(BluezAdapterChoiceTest, UsesTheAdapterTheSettingsName) {
    struct Case {
        const char* adapter;
        bluez::AdapterPresence presence;
        const char* path;  // empty: the host does not start
    } cases[] = {
        {"", bluez::AdapterPresence::Present, "/org/bluez/hci0"},
        {"hci1", bluez::AdapterPresence::Present, "/org/bluez/hci1"},
        {"hci7", bluez::AdapterPresence::NotNamed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.adapter);
        bluez::BluezHostSettings settings;
        settings.adapter = c.adapter;
        bluez::BluezHost host(loop, settings);
        const bluez::AdapterProbe probe = host.ProbeAdapter();
        EXPECT_EQ(probe.presence, c.presence);
        EXPECT_EQ(probe.wanted, c.adapter);
        EXPECT_EQ(probe.adapters, (std::vector<std::string>{"hci0", "hci1"}));
        uint16_t ignored = 0;
        // Init returns nonzero exactly in the rows that expect a path.
        EXPECT_EQ(host.VornikBleHostInit(0, 0, ignored) != 0, *c.path != '\0');
        EXPECT_EQ(host.AdapterPath(), c.path);
        // Each row's host is shut down before the next one is built on the same mock.
        host.VornikBleHostDeinit();
    }
}

TEST_F(BluezAdapterChoiceTest, ScansAndConnectsThroughTheNamedAdapter) {
    bluez::BluezHostSettings settings;
    settings.adapter = "hci1";
    bluez::BluezHost host(loop, settings);
    uint16_t ignored = 0;
    ASSERT_NE(host.VornikBleHostInit(0, 0, ignored), 0u);
    bool heard = false;
    std::optional<ConnectConfirm> connected;
    // The callback records whether kTag was advertised and keeps the latest ConnectConfirm. It
    // frees each message's contents after reading them.
    host.VornikBleHostStartWnd([&](uint32_t type, HostMessageContents contents) {
        if (const auto* r = HostRecord<AdvertisingReport>(contents))
            heard = heard || AddressToText(r->address) == kTag;
        if (const auto* r = HostRecord<ConnectConfirm>(contents)) connected = *r;
        host.VornikBleHostFreeMessageContents(type, contents);
    });
    host.VornikBleHostStartLEScan();
    // RunLoopUntil returns false on timeout, which ends the test.
    ASSERT_TRUE(RunLoopUntil(loop, kWaitTimerId, kTimeoutMs, [&] { return heard; }));
    BleAddress address;
    ParseAddressText(kTag, address);
    // The connect starts only after the tag was heard through hci1.
    host.VornikBleHostConnect(address);
    ASSERT_TRUE(
        RunLoopUntil(loop, kWaitTimerId, kTimeoutMs, [&] { return connected.has_value(); }));
    EXPECT_EQ(connected->status, 0);
    // hci1 discovered and linked the device; hci0 was left alone.
    const std::string device = "/org/bluez/hci1/dev_00_02_5B_00_A5_A5";
    EXPECT_TRUE(mock.Property(device, "org.bluez.Device1", "Connected").get<bool>());
    // No object exists at the path DevicePath gives for the tag.
    EXPECT_EQ(mock.Objects().count(MockBluez::DevicePath(kTag)), 0u);
    host.VornikBleHostDeinit();
}

}  // namespace
}  // namespace mirelo::test

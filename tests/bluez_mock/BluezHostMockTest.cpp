// The backend in this process, on the real-time loop the tool uses, against the mock
// bluetoothd: the reports it hands the window for a device's database, a read, a
// configuration write and a notification.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "bluez/BluezHost.h"
#include "bluez_mock/MockBluez.h"
#include "platform/QtEventLoop.h"
#include "sim/AttributeTable.h"
#include "sim/FleetFile.h"

namespace mirelo::test {
namespace {

constexpr const char* kTag = "00:02:5b:00:a5:a5";  // bootloader method
constexpr uint32_t kWaitTimerId = 0x7E57;
constexpr uint32_t kTimeoutMs = 5000;

BleAddress Address(const char* text) {
    BleAddress address;
    ParseAddressText(text, address);
    return address;
}

class BluezHostMockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mock.Error(), "");
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", mock.Address().c_str(), 1);
        uint16_t ignored = 0;
        ASSERT_NE(host.VornikBleHostInit(0, 0, ignored), 0u);
        host.VornikBleHostStartWnd([this](uint32_t type, HostMessageContents contents) {
            Keep(contents);
            host.VornikBleHostFreeMessageContents(type, contents);
        });
    }
    void TearDown() override {
        host.VornikBleHostDeinit();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        // The loop's stopped timers are deleted later, by the main loop the tool would run.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Copies of the reports the tests look at.
    void Keep(const HostMessageContents& contents) {
        if (const auto* r = HostRecord<ConnectConfirm>(contents)) connected = *r;
        if (const auto* r = HostRecord<DatabaseDiscovered>(contents)) database = *r;
        if (const auto* r = HostRecord<ReadConfirm>(contents)) reads.push_back(*r);
        if (const auto* r = HostRecord<WriteConfirm>(contents)) writes.push_back(*r);
        if (const auto* r = HostRecord<ValueNotification>(contents)) notifications.push_back(*r);
    }
    // Runs the loop until `done`, at most kTimeoutMs.
    bool RunUntil(const std::function<bool()>& done) {
        bool expired = false;
        loop.SetTimer(kWaitTimerId, kTimeoutMs, [&expired] { expired = true; });
        loop.RunUntil([&] { return done() || expired; });
        loop.KillTimer(kWaitTimerId);
        return done();
    }
    uint32_t Connect(const char* address) {
        host.VornikBleHostConnect(Address(address));
        EXPECT_TRUE(RunUntil([this] { return connected.has_value(); }));
        return connected ? connected->connectionId : 0;
    }

    MockBluez mock{{"", true}};
    int argc = 1;
    char name[16] = "bluez_mock";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    QtEventLoop loop;
    bluez::BluezHost host{loop};

    std::optional<ConnectConfirm> connected;
    std::optional<DatabaseDiscovered> database;
    std::vector<ReadConfirm> reads;
    std::vector<WriteConfirm> writes;
    std::vector<ValueNotification> notifications;
};

TEST_F(BluezHostMockTest, ReportsTheDeviceDatabaseReadsAndNotifications) {
    const uint32_t id = Connect(kTag);
    ASSERT_EQ(connected->status, 0);
    host.VornikBleClientDiscoverDatabase(id);
    ASSERT_TRUE(RunUntil([this] { return database.has_value(); }));
    ASSERT_EQ(database->status, 0);

    // The database as the simulated device lays it out; a service ends where the next begins.
    sim::Fleet fleet;
    std::string error;
    ASSERT_TRUE(sim::FleetFile::Parse(sim::FleetFile::DefaultText(), "fleet", fleet, error));
    const sim::AttributeTable table(fleet.devices.front().model->Services());
    const auto& expected = table.Records();
    ASSERT_EQ(database->services.size(), expected.size());
    for (size_t s = 0; s < expected.size(); ++s) {
        const ServiceRecord& got = database->services[s];
        SCOPED_TRACE(expected[s].startHandle);
        EXPECT_EQ(std::memcmp(&got.uuid, &expected[s].uuid, sizeof(BleUuid)), 0);
        EXPECT_EQ(got.startHandle, expected[s].startHandle);
        EXPECT_EQ(got.endHandle,
                  s + 1 < expected.size() ? expected[s + 1].startHandle - 1 : 0xFFFF);
        ASSERT_EQ(got.characteristics.size(), expected[s].characteristics.size());
        for (size_t c = 0; c < got.characteristics.size(); ++c) {
            const CharacteristicRecord& ch = got.characteristics[c];
            const CharacteristicRecord& want = expected[s].characteristics[c];
            EXPECT_EQ(std::memcmp(&ch.uuid, &want.uuid, sizeof(BleUuid)), 0);
            EXPECT_EQ(ch.declarationHandle, want.declarationHandle);
            EXPECT_EQ(ch.valueHandle, want.valueHandle);
            EXPECT_EQ(ch.properties, want.properties);
            ASSERT_EQ(ch.descriptors.size(), want.descriptors.size());
            for (size_t d = 0; d < ch.descriptors.size(); ++d) {
                EXPECT_EQ(ch.descriptors[d].handle, want.descriptors[d].handle);
            }
        }
    }

    // A read of the first readable characteristic, then notifications of the first one that
    // has a CCCD.
    const auto* readable = &expected.front().characteristics.front();
    for (const auto& service : expected) {
        for (const auto& ch : service.characteristics) {
            if (ch.properties & 0x02) readable = &ch;
        }
    }
    host.VornikBleClientReadCharByHandle(id, readable->valueHandle);
    ASSERT_TRUE(RunUntil([this] { return !reads.empty(); }));
    EXPECT_EQ(reads[0].status, 0);
    EXPECT_EQ(reads[0].handle, readable->valueHandle);

    const CharacteristicRecord* notifying = nullptr;
    for (const auto& service : expected) {
        for (const auto& ch : service.characteristics) {
            if (!notifying && (ch.properties & 0x10) && !ch.descriptors.empty()) notifying = &ch;
        }
    }
    ASSERT_NE(notifying, nullptr);
    const uint16_t cccd = notifying->descriptors.front().handle;
    host.VornikBleClientWriteConfiguration(id, cccd, notifying->valueHandle, 1);
    ASSERT_TRUE(RunUntil([this] { return !writes.empty(); }));
    EXPECT_EQ(writes[0].messageKind, 46);
    EXPECT_EQ(writes[0].status, 0);
    EXPECT_EQ(writes[0].handle, cccd);

    // The device notifies: the characteristic's Value changes on the bus.
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "/char%04x", notifying->declarationHandle);
    std::string uuid;
    for (const auto& [path, interfaces] : mock.Objects()) {
        const std::string text = path;
        if (text.size() > std::strlen(suffix) &&
            text.compare(text.size() - std::strlen(suffix), std::string::npos, suffix) == 0) {
            uuid = interfaces.at("org.bluez.GattCharacteristic1").at("UUID").get<std::string>();
        }
    }
    mock.Mock()
        .callMethod("EmitNotification")
        .onInterface("org.bluez.Mock")
        .withArguments(std::string(kTag), uuid, std::vector<uint8_t>{1, 2, 3});
    ASSERT_TRUE(RunUntil([this] { return !notifications.empty(); }));
    EXPECT_EQ(notifications[0].handle, notifying->valueHandle);
    EXPECT_EQ(notifications[0].value, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace mirelo::test

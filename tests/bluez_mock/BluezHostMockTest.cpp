// The backend in this process, on the real-time loop the tool uses, against the mock
// bluetoothd: the reports it hands the window for a device's database, a read, a
// configuration write and a notification; a read's echo that is no notification; a device
// whose database changed under the one the tool holds.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "bluez/BluezErrors.h"
#include "bluez/BluezHost.h"
#include "bluez_mock/LoopWait.h"
#include "bluez_mock/MockBluez.h"
#include "platform/QtEventLoop.h"
#include "sim/AttributeTable.h"
#include "sim/FleetFile.h"

namespace mirelo::test {
namespace {

constexpr const char* kTag = "00:02:5b:00:a5:a5";       // bootloader method
constexpr const char* kHeadset = "00:02:5b:00:b1:01";   // VM upgrade
constexpr const char* kKeyboard = "00:02:5b:00:d3:01";  // pairs with a displayed passkey
constexpr uint32_t kWaitTimerId = 0x7E57;
constexpr uint32_t kTimeoutMs = 5000;
constexpr uint16_t kBatteryLevel = 0x2A19;  // readable and notifying on the tag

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
        if (const auto* r = HostRecord<AdvertisingReport>(contents))
            heard.insert(AddressToText(r->address));
        if (const auto* r = HostRecord<PasskeyDisplay>(contents)) passkey = *r;
        if (const auto* r = HostRecord<BondingResult>(contents)) bonding = *r;
        if (const auto* r = HostRecord<Disconnected>(contents)) disconnected = *r;
        if (const auto* r = HostRecord<DatabaseDiscovered>(contents)) database = *r;
        if (const auto* r = HostRecord<ReadConfirm>(contents)) {
            reads.push_back(*r);
            order += 'R';
        }
        if (const auto* r = HostRecord<WriteConfirm>(contents)) writes.push_back(*r);
        if (const auto* r = HostRecord<ValueNotification>(contents)) {
            notifications.push_back(*r);
            order += 'N';
        }
    }
    // Runs the loop until `done`, at most kTimeoutMs.
    bool RunUntil(const std::function<bool()>& done) {
        return RunLoopUntil(loop, kWaitTimerId, kTimeoutMs, done);
    }
    uint32_t Connect(const char* address) {
        host.VornikBleHostConnect(Address(address));
        EXPECT_TRUE(RunUntil([this] { return connected.has_value(); }));
        return connected ? connected->connectionId : 0;
    }
    // Connects to the tag and reads its database; the connection id.
    uint32_t ConnectAndDiscover() {
        const uint32_t id = Connect(kTag);
        host.VornikBleClientDiscoverDatabase(id);
        EXPECT_TRUE(RunUntil([this] { return database.has_value(); }));
        EXPECT_TRUE(database && database->status == 0);
        return id;
    }
    // The characteristic with the 16-bit `uuid` in the reported database.
    const CharacteristicRecord* Characteristic(uint16_t uuid) const {
        for (const auto& service : database->services) {
            for (const auto& ch : service.characteristics) {
                if (ch.uuid.kind == BleUuid::KIND_16 && ch.uuid.value16 == uuid) return &ch;
            }
        }
        return nullptr;
    }
    template <class... Args>
    void MockCall(const std::string& method, const Args&... args) {
        mock.Mock().callMethod(method).onInterface("org.bluez.Mock").withArguments(args...);
    }

    MockBluez mock{{"", true}};
    int argc = 1;
    char name[16] = "bluez_mock";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    QtEventLoop loop;
    bluez::BluezHost host{loop};

    std::optional<ConnectConfirm> connected;
    std::optional<Disconnected> disconnected;
    std::optional<DatabaseDiscovered> database;
    std::vector<ReadConfirm> reads;
    std::vector<WriteConfirm> writes;
    std::vector<ValueNotification> notifications;
    std::set<std::string> heard;  // addresses with an advertising report
    std::optional<PasskeyDisplay> passkey;
    std::optional<BondingResult> bonding;
    std::string order;  // 'R' per ReadConfirm, 'N' per ValueNotification, as reported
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

TEST_F(BluezHostMockTest, DropsTheEchoOfAReadButNotTheNotifications) {
    const uint32_t id = ConnectAndDiscover();
    const CharacteristicRecord* battery = Characteristic(kBatteryLevel);
    ASSERT_NE(battery, nullptr);
    ASSERT_FALSE(battery->descriptors.empty());
    host.VornikBleClientWriteConfiguration(id, battery->descriptors.front().handle,
                                           battery->valueHandle, 1);
    ASSERT_TRUE(RunUntil([this] { return !writes.empty(); }));
    ASSERT_EQ(writes[0].status, 0);

    // bluetoothd signals the value it read as a change of Value before the answer; the
    // second read also has a notification of the device before that echo.
    const std::vector<uint8_t> duringRead{0x55};
    const struct {
        std::vector<uint8_t> notified;
        std::string order;
    } cases[] = {{{}, "R"}, {duringRead, "RNR"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        MockCall("EchoReads", std::string(kTag), true, c.notified);
        const size_t before = reads.size();
        host.VornikBleClientReadCharByHandle(id, battery->valueHandle);
        ASSERT_TRUE(RunUntil([&] { return reads.size() > before; }));
        EXPECT_EQ(reads.back().status, 0);
        EXPECT_EQ(reads.back().value.size(), 1u);
        EXPECT_EQ(order, c.order);
    }

    // A notification after the reads is one.
    MockCall("EmitNotification", std::string(kTag),
             std::string("00002a19-0000-1000-8000-00805f9b34fb"), std::vector<uint8_t>{0x07});
    ASSERT_TRUE(RunUntil([this] { return notifications.size() == 2; }));
    EXPECT_EQ(order, "RNRN");
    EXPECT_EQ(notifications[0].handle, battery->valueHandle);
    EXPECT_EQ(notifications[0].value, duringRead);
    EXPECT_EQ(notifications[1].value, (std::vector<uint8_t>{0x07}));
}

TEST_F(BluezHostMockTest, ListsAKnownDeviceOnlyOnceItIsHeard) {
    // bluetoothd knows every device of the fleet; the headset is switched off.
    MockCall("SetMockAdvertising", std::string(kHeadset), false);
    host.VornikBleHostStartLEScan();
    ASSERT_TRUE(RunUntil([this] { return heard.count(kTag) > 0; }));
    // Several advertising intervals later the headset is still not reported.
    RunLoopUntil(loop, kWaitTimerId, 1000, [] { return false; });
    EXPECT_EQ(heard.count(kHeadset), 0u);
    MockCall("SetMockAdvertising", std::string(kHeadset), true);
    EXPECT_TRUE(RunUntil([this] { return heard.count(kHeadset) > 0; }));
    host.VornikBleHostStopLESearch();
}

TEST_F(BluezHostMockTest, TakesObjectsGoneBeforeTheLinksEndForItsEnd) {
    // Without a cache bluetoothd removes the database before Connected turns false: that is
    // the link ending, not a database that changed, and the device stays known.
    MockCall("SetCachePolicy", std::string("no"));
    const uint32_t id = ConnectAndDiscover();
    host.VornikBleHostDisconnect(id);
    ASSERT_TRUE(RunUntil([this] { return disconnected.has_value(); }));
    EXPECT_EQ(mock.Objects().count(sdbus::ObjectPath(MockBluez::DevicePath(kTag))), 1u);
}

TEST_F(BluezHostMockTest, RefusesAWriteLongerThanTheMtuAllows) {
    // bluetoothd would send 21 bytes on the smallest MTU as a prepare/execute long write.
    MockCall("SetMtu", std::string(kTag), uint16_t{23});
    const uint32_t id = ConnectAndDiscover();
    const CharacteristicRecord* battery = Characteristic(kBatteryLevel);
    ASSERT_NE(battery, nullptr);
    const struct {
        size_t length;
        uint16_t status;
    } cases[] = {
        {21, 0x0D},  // refused here: invalid attribute value length
        {20, 0x03},  // sent: the device refuses a write to its read-only level itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::vector<uint8_t> value(c.length, 0x5A);
        host.VornikBleClientWriteCfmCharByHandle(id, battery->valueHandle, 0,
                                                 static_cast<uint16_t>(value.size()), value.data());
        const size_t before = writes.size();
        ASSERT_TRUE(RunUntil([&] { return writes.size() > before; }));
        EXPECT_EQ(writes.back().status, c.status);
    }
}

TEST_F(BluezHostMockTest, CancelEndsAPairingBluetoothdStartedItself) {
    // The keyboard answers nothing before the link is secure: bluetoothd pairs by itself on
    // the refused read and shows the passkey through the tool's agent. bluetoothd keeps no
    // bonding request of its own to cancel, so the operator's Cancel ends the link. The
    // operator does not type the passkey on the device.
    MockCall("SetOperatorTypesPasskeys", false);
    const uint32_t id = Connect(kKeyboard);
    host.VornikBleClientDiscoverDatabase(id);
    ASSERT_TRUE(RunUntil([this] { return database.has_value(); }));
    const CharacteristicRecord* battery = Characteristic(kBatteryLevel);
    ASSERT_NE(battery, nullptr);
    host.VornikBleClientReadCharByHandle(id, battery->valueHandle);
    ASSERT_TRUE(RunUntil([this] { return passkey.has_value(); }));
    EXPECT_EQ(host.VornikBleHostCancelBonding(Address(kKeyboard)), 1);
    ASSERT_TRUE(RunUntil([this] { return disconnected.has_value(); }));
    ASSERT_TRUE(bonding.has_value());
    EXPECT_EQ(bonding->status, bluez::kBondCancelled);
    EXPECT_FALSE(
        mock.Property(MockBluez::DevicePath(kKeyboard), "org.bluez.Device1", "Paired").get<bool>());
}

// A device whose database bluetoothd reads anew while connected (it had served its cache of a
// device that restarted into other firmware): the link ends; a device that is not paired also
// loses its entry, and with it the cache, a paired one keeps its pairing.
class BluezCacheRuleTest : public BluezHostMockTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BluezCacheRuleTest, EndsTheLinkWhenTheDatabaseChangesUnderTheToolsCopy) {
    const bool paired = GetParam();
    const std::string device = MockBluez::DevicePath(kTag);
    const uint32_t id = Connect(kTag);
    if (paired) {
        sdbus::createProxy(mock.Bus(), "org.bluez", device)
            ->callMethod("Pair")
            .onInterface("org.bluez.Device1");
    }
    host.VornikBleClientDiscoverDatabase(id);
    ASSERT_TRUE(RunUntil([this] { return database.has_value(); }));
    ASSERT_EQ(database->status, 0);

    MockCall("ChangeMockDatabase", std::string(kTag), uint16_t{0x10});
    ASSERT_TRUE(RunUntil([this] { return disconnected.has_value(); }));
    const auto objects = mock.Objects();
    const auto entry = objects.find(sdbus::ObjectPath(device));
    ASSERT_EQ(entry != objects.end(), paired)
        << (paired ? "the paired device was removed" : "the unpaired device is still listed");
    if (!paired) return;
    const auto& properties = entry->second.at("org.bluez.Device1");
    EXPECT_FALSE(properties.at("Connected").get<bool>());
    EXPECT_TRUE(properties.at("Paired").get<bool>());
}

INSTANTIATE_TEST_SUITE_P(Pairing, BluezCacheRuleTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Paired" : "NotPaired"; });

}  // namespace
}  // namespace mirelo::test

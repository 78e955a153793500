// Two backends in this process, each with its own connection to the mock bluetoothd, on one
// adapter: as two processes of the tool are. Each keeps its own discovery (again after the
// adapter was switched off and on), waits for the other's link to a device instead of sharing
// it, answers bluetoothd's questions about the other's link when it is the default agent, and
// does not remove a device the other is linked to.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "bluez/BluezHost.h"
#include "bluez/UuidText.h"
#include "bluez_mock/LoopWait.h"
#include "bluez_mock/MockBluez.h"
#include "platform/QtEventLoop.h"

namespace mirelo::test {
namespace {

constexpr const char* kTag = "00:02:5b:00:a5:a5";                         // bootloader method
constexpr const char* kJustWorks = "00:02:5b:00:a5:a7";                   // pairs with Just Works
constexpr const char* kVersion = "00001011-d102-11e1-9b23-00025b00a5a5";  // needs encryption
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kDevice = "org.bluez.Device1";
constexpr uint32_t kWaitTimerId = 0x7E58;
constexpr uint32_t kTimeoutMs = 5000;

BleAddress Address(const char* text) {
    BleAddress address;
    ParseAddressText(text, address);
    return address;
}

// One backend, on a loop of its own as in a process of its own (Qt's one event loop runs the
// loops of all), and copies of the reports it handed its window.
struct Client {
    Client() {
        uint16_t ignored = 0;
        started = host.VornikBleHostInit(0, 0, ignored) != 0;
        host.VornikBleHostStartWnd([this](uint32_t type, HostMessageContents contents) {
            if (const auto* r = HostRecord<ConnectConfirm>(contents)) connected = *r;
            if (const auto* r = HostRecord<Disconnected>(contents)) disconnected = *r;
            if (const auto* r = HostRecord<AdvertisingReport>(contents))
                heard.insert(AddressToText(r->address));
            if (const auto* r = HostRecord<DatabaseDiscovered>(contents)) database = *r;
            if (const auto* r = HostRecord<ReadConfirm>(contents)) read = *r;
            if (const auto* r = HostRecord<BondingResult>(contents)) bonding = *r;
            if (HostRecord<JustWorksRequest>(contents)) ++questions;
            if (HostRecord<PasskeyDisplay>(contents)) ++questions;
            host.VornikBleHostFreeMessageContents(type, contents);
        });
    }
    ~Client() { host.VornikBleHostDeinit(); }

    // The value handle of the characteristic with `uuid` in the reported database.
    uint16_t ValueHandle(const char* uuid) const {
        const auto wanted = bluez::ParseUuidText(uuid);
        for (const auto& service : database->services) {
            for (const auto& ch : service.characteristics) {
                const BleUuidOrder before;
                if (wanted && !before(ch.uuid, *wanted) && !before(*wanted, ch.uuid)) {
                    return ch.valueHandle;
                }
            }
        }
        return 0;
    }

    QtEventLoop loop;
    bluez::BluezHost host{loop};
    bool started = false;
    std::optional<ConnectConfirm> connected;
    std::optional<Disconnected> disconnected;
    std::optional<DatabaseDiscovered> database;
    std::optional<ReadConfirm> read;
    std::optional<BondingResult> bonding;
    std::set<std::string> heard;
    int questions = 0;  // agent questions handed to the window
};

class BluezSharedAdapterTest : public ::testing::Test {
protected:
    static std::string Fleet() {
        return R"({"devices": [
  {"name": "Mirelo Tag 1", "address": "00:02:5b:00:a5:a5", "type": "bootloader",
   "keyAccess": "request"},
  {"name": "Mirelo Tag 3", "address": "00:02:5b:00:a5:a7", "type": "bootloader",
   "keyAccess": "request", "security": "justworks"}
]})";
    }

    void SetUp() override {
        ASSERT_EQ(mock.Error(), "");
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", mock.Address().c_str(), 1);
        // bluetoothd's disconnect timer at 100 ms instead of 2 s.
        mock.Mock().callMethod("SetTimeScale").onInterface("org.bluez.Mock").withArguments(0.05);
        first = std::make_unique<Client>();
        ASSERT_TRUE(first->started);
    }
    void TearDown() override {
        second.reset();
        first.reset();
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void StartSecond() {
        second = std::make_unique<Client>();
        ASSERT_TRUE(second->started);
    }
    bool RunUntil(const std::function<bool()>& done, uint32_t timeoutMs = kTimeoutMs) {
        return RunLoopUntil(loop, kWaitTimerId, timeoutMs, done);
    }
    // Runs the loop for `ms` of real time: for what must not happen meanwhile.
    void RunFor(uint32_t ms) {
        RunUntil([] { return false; }, ms);
    }
    bool Connected(const char* address) {
        return mock.Property(MockBluez::DevicePath(address), kDevice, "Connected").get<bool>();
    }
    // How many times a client asked the mock for its agent to be the default one.
    size_t DefaultAgentRequests() const {
        const std::string log = ReadFile(mock.Directory() / "dbusmock.log");
        size_t count = 0;
        for (auto at = log.find("RequestDefaultAgent "); at != std::string::npos;
             at = log.find("RequestDefaultAgent ", at + 1)) {
            ++count;
        }
        return count;
    }
    bool Discovering() {
        return mock.Property(MockBluez::kAdapterPath, kAdapter, "Discovering").get<bool>();
    }

    MockBluez mock{{Fleet(), true}};
    int argc = 1;
    char name[16] = "bluez_mock";
    char* argv[2] = {name, nullptr};
    QCoreApplication app{argc, argv};
    QtEventLoop loop;  // the test's waits
    std::unique_ptr<Client> first;
    std::unique_ptr<Client> second;
};

TEST_F(BluezSharedAdapterTest, EachClientsScanEndsOnItsOwn) {
    StartSecond();
    first->host.VornikBleHostStartLEScan();
    second->host.VornikBleHostStartLEScan();
    ASSERT_TRUE(RunUntil([&] { return first->heard.count(kTag) && second->heard.count(kTag); }));
    // The adapter keeps discovering for the client that still scans.
    first->host.VornikBleHostStopLESearch();
    RunFor(300);
    EXPECT_TRUE(Discovering());
    second->host.VornikBleHostStopLESearch();
    EXPECT_TRUE(RunUntil([&] { return !Discovering(); }));
}

TEST_F(BluezSharedAdapterTest, AScanGoesOnWhenAnotherClientSwitchesTheAdapterOffAndOn) {
    first->host.VornikBleHostStartLEScan();
    ASSERT_TRUE(RunUntil([&] { return first->heard.count(kTag) > 0; }));
    // Switching the adapter off ends every client's discovery in bluetoothd.
    const auto power = [&](bool on) {
        mock.Mock()
            .callMethod("SetMockPowered")
            .onInterface("org.bluez.Mock")
            .withArguments(std::string("hci0"), on);
    };
    power(false);
    ASSERT_TRUE(RunUntil([&] { return !Discovering(); }));
    power(true);
    EXPECT_TRUE(RunUntil([&] { return Discovering(); }));
    first->host.VornikBleHostStopLESearch();
    EXPECT_TRUE(RunUntil([&] { return !Discovering(); }));
}

TEST_F(BluezSharedAdapterTest, ASecondClientWaitsForTheFirstOnesLinkToEnd) {
    first->host.VornikBleHostConnect(Address(kTag));
    ASSERT_TRUE(RunUntil([&] { return first->connected.has_value(); }));
    StartSecond();  // it finds the device connected
    // bluetoothd would answer the second client's Connect at once: it must not take the link.
    second->host.VornikBleHostConnect(Address(kTag));
    RunFor(500);
    EXPECT_FALSE(second->connected.has_value());
    // Cancelling the waiting attempt leaves the first client's link alone.
    EXPECT_EQ(second->host.VornikBleHostCancelConnect(), 1);
    RunFor(300);
    EXPECT_TRUE(Connected(kTag));
    EXPECT_FALSE(first->disconnected.has_value());
    second->connected.reset();
    // Once the first client's link ends, the second client's attempt makes its own.
    second->host.VornikBleHostConnect(Address(kTag));
    RunFor(200);
    first->host.VornikBleHostDisconnect(first->connected->connectionId);
    ASSERT_TRUE(RunUntil([&] { return second->connected && first->disconnected; }));
    EXPECT_EQ(second->connected->status, 0);
    EXPECT_TRUE(RunUntil([&] { return Connected(kTag); }));
}

TEST_F(BluezSharedAdapterTest, TheOtherClientAcceptsThePairingOfALinkAndKeepsItsDevice) {
    // The second client asks to be the default agent last: bluetoothd asks it about the
    // pairing it starts for the first client's link when the device refuses a read.
    ASSERT_TRUE(RunUntil([&] { return DefaultAgentRequests() == 1; }));
    StartSecond();
    ASSERT_TRUE(RunUntil([&] { return DefaultAgentRequests() == 2; }));
    first->host.VornikBleHostConnect(Address(kJustWorks));
    ASSERT_TRUE(RunUntil([&] { return first->connected.has_value(); }));
    const uint32_t id = first->connected->connectionId;
    first->host.VornikBleClientDiscoverDatabase(id);
    ASSERT_TRUE(RunUntil([&] { return first->database.has_value(); }));
    const uint16_t version = first->ValueHandle(kVersion);
    ASSERT_NE(version, 0);
    first->host.VornikBleClientReadCharByHandle(id, version);
    ASSERT_TRUE(RunUntil([&] { return first->read.has_value(); }));
    EXPECT_EQ(first->read->status, 0);
    ASSERT_TRUE(first->bonding.has_value());
    EXPECT_EQ(first->bonding->status, 0);
    // Neither window was asked: the second has no link to the device, the first's agent was
    // not the one bluetoothd asked.
    EXPECT_EQ(first->questions, 0);
    EXPECT_EQ(second->questions, 0);
    // The second client does not remove the pairing: bluetoothd would end the first one's
    // link to remove the device.
    EXPECT_EQ(second->host.VornikBleHostDebond(Address(kJustWorks)), 0);
    RunFor(300);
    EXPECT_TRUE(Connected(kJustWorks));
    EXPECT_FALSE(first->disconnected.has_value());
}

}  // namespace
}  // namespace mirelo::test

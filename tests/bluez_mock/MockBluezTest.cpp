// The mock bluetoothd itself, driven over the bus as the backend drives it: the tool's own
// tests below rely on it behaving as described here.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "bluez_mock/MockBluez.h"
#include "sim/AttributeTable.h"
#include "sim/FleetFile.h"

namespace mirelo::test {
namespace {

// Its device path is /org/bluez/hci0/dev_00_02_5B_00_A5_A5.
constexpr const char* kTag = "00:02:5b:00:a5:a5";  // bootloader method, built-in fleet
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kChar = "org.bluez.GattCharacteristic1";
// The limit for each single wait in these tests.
constexpr uint32_t kTimeoutMs = 5000;
// The standard Battery Level characteristic UUID.
constexpr const char* kBatteryLevel = "00002a19-0000-1000-8000-00805f9b34fb";
constexpr const char* kKeyRequest = "00001017-d102-11e1-9b23-00025b00a5a5";
constexpr const char* kVersion = "00001011-d102-11e1-9b23-00025b00a5a5";
using Options = std::map<std::string, sdbus::Variant>;

// Each test gets a fresh MockBluez with the fleet below, whose devices are not known in advance.
class MockBluezTest : public ::testing::Test {
protected:
    // Comparing with "" puts the startup error into the failure message and stops the test.
    void SetUp() override { ASSERT_EQ(mock.Error(), ""); }

    std::unique_ptr<sdbus::IProxy> Object(const std::string& path) {
        return sdbus::createProxy(mock.Bus(), "org.bluez", path);
    }
    void Call(const std::string& path, const std::string& interface, const std::string& method) {
        // The invoker sends the call synchronously when it is destroyed at the end of this
        // statement; a D-Bus error comes back as a thrown sdbus::Error.
        Object(path)->callMethod(method).onInterface(interface);
    }
    // The D-Bus error name of `call`, empty when it succeeds.
    template <class F>
    static std::string ErrorOf(F&& call) {
        // Name and message are joined with ": " so that they can be compared with the strings the
        // mock answers, such as "org.bluez.Error.InProgress: Operation already in progress".
        try {
            call();
        } catch (const sdbus::Error& e) {
            return e.getName() + ": " + e.getMessage();
        }
        return "";
    }
    bool Flag(const std::string& path, const char* interface, const char* name) {
        return mock.Property(path, interface, name).get<bool>();
    }
    // Discovery is started only when it is off, because a second StartDiscovery from the same
    // client fails with InProgress. The code then waits for the device object, connects, and waits
    // until ServicesResolved holds.
    void ConnectTag(const std::string& address = kTag) {
        const std::string tag = MockBluez::DevicePath(address);
        if (!Flag(MockBluez::kAdapterPath, kAdapter, "Discovering"))
            Call(MockBluez::kAdapterPath, kAdapter, "StartDiscovery");
        ASSERT_TRUE(mock.WaitFor([&] { return mock.Objects().count(tag) > 0; }, kTimeoutMs));
        Call(tag, kDevice, "Connect");
        ASSERT_TRUE(
            mock.WaitFor([&] { return Flag(tag, kDevice, "ServicesResolved"); }, kTimeoutMs));
    }
    // The path of the characteristic with `uuid` under the device.
    std::string CharPath(const std::string& uuid, const std::string& address = kTag) {
        for (const auto& [path, interfaces] : mock.Objects()) {
            // rfind with position 0 is a starts-with test; the trailing slash limits it to objects
            // below the device, leaving out the device itself.
            if (path.rfind(MockBluez::DevicePath(address) + "/", 0) != 0) continue;
            const auto found = interfaces.find(kChar);
            // at("UUID") throws when a characteristic has no UUID property.
            if (found != interfaces.end() && found->second.at("UUID").get<std::string>() == uuid)
                return path;
        }
        return "";
    }

    template <class... Args>
    void MockCall(const std::string& method, const Args&... args) {
        // The org.bluez.Mock interface on the mock's main object is how the tests steer the mock.
        mock.Mock().callMethod(method).onInterface("org.bluez.Mock").withArguments(args...);
    }
    std::vector<uint8_t> Read(const std::string& path) {
        std::vector<uint8_t> value;
        Object(path)
            ->callMethod("ReadValue")
            .onInterface(kChar)
            .withArguments(Options{})
            .storeResultsTo(value);
        return value;
    }
    void Write(const std::string& path, const std::vector<uint8_t>& value) {
        Object(path)->callMethod("WriteValue").onInterface(kChar).withArguments(value, Options{});
    }
    // Paths of the objects under the tag with `interface`, and the UUID of each.
    std::map<std::string, std::string> Gatt(const std::string& interface) {
        std::map<std::string, std::string> found;
        for (const auto& [path, interfaces] : mock.Objects()) {
            const auto entry = interfaces.find(interface);
            // Same starts-with test as in CharPath, for any interface, keyed by path.
            if (path.rfind(MockBluez::DevicePath(kTag) + "/", 0) == 0 && entry != interfaces.end())
                found[path] = entry->second.at("UUID").get<std::string>();
        }
        return found;
    }

    // Tags whose bootloader keeps the Battery service range, Just Works tags that refuse
    // everything on a link that is not encrypted, and a tag that answers slowly.
    static std::string Fleet() {
        return R"({"devices": [
  {"name": "Mirelo Tag 1", "address": "00:02:5b:00:a5:a5", "type": "bootloader",
   "keyAccess": "request", "bootloaderKeepsBatteryRange": true},
  {"name": "Mirelo Tag 3", "address": "00:02:5b:00:a5:a7", "type": "bootloader",
   "keyAccess": "request", "security": "justworks"},
  {"name": "Mirelo Tag 4", "address": "00:02:5b:00:a5:a8", "type": "bootloader",
   "keyAccess": "request", "bootloaderKeepsBatteryRange": true},
  {"name": "Mirelo Tag 5", "address": "00:02:5b:00:a5:a9", "type": "bootloader",
   "keyAccess": "request", "security": "justworks"},
  {"name": "Mirelo Tag 6", "address": "00:02:5b:00:a5:aa", "type": "bootloader",
   "keyAccess": "request", "faults": {"slowMs": 200}}
]})";
    }

    // Built before SetUp runs, so the whole mock starts anew for each test.
    MockBluez mock{{Fleet(), false}};
};

TEST_F(MockBluezTest, DiscoveryListsTheFleetAndRefusesASecondStart) {
    // Repeats the one-StartDiscovery-per-client rule on the default adapter.
    Call(MockBluez::kAdapterPath, kAdapter, "StartDiscovery");
    EXPECT_TRUE(Flag(MockBluez::kAdapterPath, kAdapter, "Discovering"));
    EXPECT_EQ(ErrorOf([&] { Call(MockBluez::kAdapterPath, kAdapter, "StartDiscovery"); }),
              "org.bluez.Error.InProgress: Operation already in progress");
    const std::string tag = MockBluez::DevicePath(kTag);
    ASSERT_TRUE(mock.WaitFor([&] { return mock.Objects().count(tag) > 0; }, kTimeoutMs));
    EXPECT_EQ(mock.Property(tag, kDevice, "Name").get<std::string>(), "Mirelo Tag 1");
    Call(MockBluez::kAdapterPath, kAdapter, "StopDiscovery");
    EXPECT_FALSE(Flag(MockBluez::kAdapterPath, kAdapter, "Discovering"));
}

// Discovery and agents are held per bus connection, so a second connection acts as a separate
// client.
TEST_F(MockBluezTest, KeepsDiscoveryAndAgentsPerClientAsBluetoothdDoes) {
    // A second client of the bus, as a second process of the tool is.
    auto other = sdbus::createSessionBusConnectionWithAddress(mock.Address());
    const auto call = [&](sdbus::IConnection& client, const std::string& path,
                          const std::string& interface, const std::string& method,
                          const char* agentPath) {
        auto proxy = sdbus::createProxy(client, "org.bluez", path);
        // The arguments are chosen inside the invoker's statement, because the call is sent as
        // soon as that statement ends.
        return ErrorOf([&] {
            // The call goes out when the invoker ends, with the arguments given by then.
            if (method == "RegisterAgent") {
                proxy->callMethod(method).onInterface(interface).withArguments(
                    sdbus::ObjectPath(agentPath), std::string("DisplayYesNo"));
            } else if (agentPath) {
                proxy->callMethod(method).onInterface(interface).withArguments(
                    sdbus::ObjectPath(agentPath));
            } else {
                proxy->callMethod(method).onInterface(interface);
            }
        });
    };
    const std::string adapter = MockBluez::kAdapterPath;
    struct Step {
        bool second;  // the call comes from the second client
        const char* method;
        const char* agentPath;  // for the agent manager's methods
        const char* error;
        bool discovering;  // the adapter's Discovering afterwards
    };
    // Trace: the first client starts; the second cannot stop a discovery it never started; the
    // second starts; the first cannot start twice; the first stops while Discovering stays true
    // for the second; the first cannot stop again. Then agents: both clients register
    // /org/mirelo/agent, the second may not register another path, and only its own registered
    // path can become the default.
    const Step steps[] = {
        {false, "StartDiscovery", nullptr, "", true},
        {true, "StopDiscovery", nullptr, "org.bluez.Error.Failed: No discovery started", true},
        {true, "StartDiscovery", nullptr, "", true},
        {false, "StartDiscovery", nullptr,
         "org.bluez.Error.InProgress: Operation already in progress", true},
        {false, "StopDiscovery", nullptr, "", true},  // the second client still discovers
        {false, "StopDiscovery", nullptr, "org.bluez.Error.Failed: No discovery started", true},
        // One agent per client, under the same path in each; only a client's own agent can
        // become the default one.
        {false, "RegisterAgent", "/org/mirelo/agent", "", true},
        {true, "RegisterAgent", "/org/mirelo/agent", "", true},
        {true, "RegisterAgent", "/org/mirelo/other",
         "org.bluez.Error.AlreadyExists: Already Exists", true},
        {true, "RequestDefaultAgent", "/org/mirelo/other",
         "org.bluez.Error.DoesNotExist: Does Not Exist", true},
        {true, "RequestDefaultAgent", "/org/mirelo/agent", "", true},
        {false, "UnregisterAgent", "/org/mirelo/agent", "", true},
        {false, "UnregisterAgent", "/org/mirelo/agent",
         "org.bluez.Error.DoesNotExist: Does Not Exist", true},
    };
    for (const Step& s : steps) {
        // Methods whose names contain "Agent" go to AgentManager1 on /org/bluez; the others go to
        // the adapter.
        const bool agents = std::string(s.method).find("Agent") != std::string::npos;
        EXPECT_EQ(call(s.second ? *other : mock.Bus(), agents ? "/org/bluez" : adapter,
                       agents ? "org.bluez.AgentManager1" : kAdapter, s.method, s.agentPath),
                  s.error)
            << s.method << (s.second ? " of the second client" : "");
        EXPECT_EQ(Flag(adapter, kAdapter, "Discovering"), s.discovering) << s.method;
    }
    // A client that leaves the bus ends its discovery; the adapter's ends with the last one.
    other.reset();
    // The mock notices the departure asynchronously, so the test waits for Discovering to fall.
    EXPECT_TRUE(mock.WaitFor([&] { return !Flag(adapter, kAdapter, "Discovering"); }, kTimeoutMs));
}

TEST_F(MockBluezTest, ASecondAdapterListsTheDevicesItsDiscoveryHears) {
    // Adds an adapter hci1 whose discovery is separate from that of hci0.
    MockCall("AddMockAdapterNamed", std::string("hci1"));
    Call("/org/bluez/hci1", kAdapter, "StartDiscovery");
    // The same tag is listed under hci1, and only there.
    const std::string tag = "/org/bluez/hci1/dev_00_02_5B_00_A5_A5";
    ASSERT_TRUE(mock.WaitFor([&] { return mock.Objects().count(tag) > 0; }, kTimeoutMs));
    EXPECT_EQ(mock.Property(tag, kDevice, "Adapter").get<sdbus::ObjectPath>(), "/org/bluez/hci1");
    EXPECT_EQ(mock.Objects().count(MockBluez::DevicePath(kTag)), 0u);
    EXPECT_FALSE(Flag(MockBluez::kAdapterPath, kAdapter, "Discovering"));
}

// The expected paths are rebuilt from the simulated attribute table: service start handles,
// characteristic declaration handles and descriptor handles, each as four hex digits.
TEST_F(MockBluezTest, ExportsTheSimulatedDatabaseWithItsHandlesInThePaths) {
    ConnectTag();
    // What the simulated device offers, with the handles a GATT server gives it.
    sim::Fleet fleet;
    std::string error;
    ASSERT_TRUE(sim::FleetFile::Parse(Fleet(), "fleet", fleet, error));
    const sim::AttributeTable table(fleet.devices.front().model->Services());
    std::vector<std::string> expected;
    for (const ServiceRecord& service : table.Records()) {
        char name[64];
        // A service with start handle 0x10 gives "/service0010".
        std::snprintf(name, sizeof name, "/service%04x", service.startHandle);
        const std::string servicePath = MockBluez::DevicePath(kTag) + name;
        expected.push_back(servicePath);
        for (const CharacteristicRecord& ch : service.characteristics) {
            std::snprintf(name, sizeof name, "/char%04x", ch.declarationHandle);
            const std::string charPath = servicePath + name;
            expected.push_back(charPath);
            for (const DescriptorRecord& descriptor : ch.descriptors) {
                std::snprintf(name, sizeof name, "/desc%04x", descriptor.handle);
                expected.push_back(charPath + name);
            }
        }
    }
    // Objects returns a std::map, so `exported` is already sorted; only `expected` needs sorting
    // before the two lists are compared.
    std::vector<std::string> exported;
    for (const auto& [path, interfaces] : mock.Objects()) {
        if (path.rfind(MockBluez::DevicePath(kTag) + "/", 0) == 0) exported.push_back(path);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(exported, expected);
}

TEST_F(MockBluezTest, AnswersAttErrorsAndInjectedErrorsAsBlueZDoes) {
    ConnectTag();
    const std::string version = CharPath("00001011-d102-11e1-9b23-00025b00a5a5");
    ASSERT_NE(version, "");
    std::vector<uint8_t> value;
    Object(version)
        ->callMethod("ReadValue")
        .onInterface(kChar)
        .withArguments(std::map<std::string, sdbus::Variant>{})
        .storeResultsTo(value);
    // A normal read succeeds first, so each error below comes from the injection alone.
    EXPECT_FALSE(value.empty());

    struct Case {
        const char* injected;
        const char* error;
    } cases[] = {
        {"Failed:0x83", "org.bluez.Error.Failed: Operation failed with ATT error: 0x83"},
        {"Failed:0x02", "org.bluez.Error.NotPermitted: Read not permitted"},
        {"Failed:0x03", "org.bluez.Error.NotPermitted: Write not permitted"},
        {"Failed:0x05", "org.bluez.Error.NotPermitted: Not paired"},
        {"Failed:0x0c", "org.bluez.Error.NotPermitted: Not paired"},
        {"Failed:0x0f", "org.bluez.Error.NotPermitted: Not paired"},
        {"Failed:0x06", "org.bluez.Error.NotSupported: Operation is not supported"},
        {"Failed:0x07", "org.bluez.Error.InvalidArguments: Invalid offset"},
        {"Failed:0x0d", "org.bluez.Error.InvalidArguments: Invalid Length"},
        {"Failed:0x08", "org.bluez.Error.NotAuthorized: Operation Not Authorized"},
        {"InProgress", "org.bluez.Error.InProgress: InProgress"},
    };
    // Each case injects its error for reads of the version characteristic and then expects the
    // matching BlueZ error from a single read.
    for (const Case& c : cases) {
        mock.Mock()
            .callMethod("InjectError")
            .onInterface("org.bluez.Mock")
            .withArguments(std::string(kTag), std::string("00001011-d102-11e1-9b23-00025b00a5a5"),
                           std::string("read"), std::string(c.injected), uint32_t{1});
        EXPECT_EQ(ErrorOf([&] {
                      Object(version)
                          ->callMethod("ReadValue")
                          .onInterface(kChar)
                          .withArguments(std::map<std::string, sdbus::Variant>{});
                  }),
                  c.error)
            << c.injected;
    }
}

TEST_F(MockBluezTest, EarlyResolveExportsTheCharacteristicsAfterServicesResolved) {
    mock.Mock()
        .callMethod("SetEarlyResolve")
        .onInterface("org.bluez.Mock")
        .withArguments(std::string(kTag), uint32_t{300});
    // With early resolve set, ServicesResolved comes before the characteristics have been
    // exported.
    ConnectTag();
    // Right after the connect the characteristic is still missing; it must appear later.
    EXPECT_EQ(CharPath("00001011-d102-11e1-9b23-00025b00a5a5"), "");
    EXPECT_TRUE(mock.WaitFor([&] { return CharPath("00001011-d102-11e1-9b23-00025b00a5a5") != ""; },
                             kTimeoutMs));
}

TEST_F(MockBluezTest, CachePolicyDecidesWhetherObjectsOutliveTheLinkAndInWhichOrderTheyGo) {
    struct Case {
        const char* policy;
        bool kept;
    } cases[] = {{"always", true}, {"no", false}};
    const std::string tag = MockBluez::DevicePath(kTag);
    // Shortens the mock's timers; the scale of 0.25 further down gives 500 ms.
    MockCall("SetTimeScale", 0.05);
    for (const Case& c : cases) {
        MockCall("SetCachePolicy", std::string(c.policy));
        ConnectTag();
        const auto before = Gatt(kChar);
        ASSERT_FALSE(before.empty());
        std::vector<std::string> events;
        const auto manager = Object("/");
        // The removal and Connected signals go into one list, so their order can be checked.
        manager->uponSignal("InterfacesRemoved")
            .onInterface("org.freedesktop.DBus.ObjectManager")
            .call([&](const sdbus::ObjectPath&, const std::vector<std::string>&) {
                events.push_back("removed");
            });
        manager->finishRegistration();
        const auto device = Object(tag);
        device->uponSignal("PropertiesChanged")
            .onInterface("org.freedesktop.DBus.Properties")
            .call([&](const std::string&, const std::map<std::string, sdbus::Variant>& changed,
                      const std::vector<std::string>&) {
                if (changed.count("Connected")) events.push_back("connected");
            });
        device->finishRegistration();
        Call(tag, kDevice, "Disconnect");
        // The property has already changed when the Disconnect call returns, before the signal has
        // been handled here.
        EXPECT_FALSE(Flag(tag, kDevice, "Connected")) << c.policy;
        ASSERT_TRUE(mock.WaitFor(
            [&] { return std::count(events.begin(), events.end(), "connected") > 0; }, kTimeoutMs));
        // With "always" the characteristic objects remain as they were; with "no" they are
        // removed.
        EXPECT_EQ(Gatt(kChar) == before, c.kept) << c.policy;
        // Without a cache every object is gone before Connected=false is signalled.
        const auto removed = std::count(events.begin(), events.end(), "removed");
        EXPECT_EQ(removed == 0, c.kept) << c.policy;
        // The index of the first "connected" equals the number of removals, so every removal came
        // before the Connected change.
        EXPECT_EQ(std::find(events.begin(), events.end(), "connected") - events.begin(), removed)
            << c.policy;
    }
}

TEST_F(MockBluezTest, KeptObjectsOfAServiceFoundAgainServeTheOldDatabase) {
    // The tag enables battery notifications, then restarts into its bootloader, which has the
    // Battery service at the same handles but the level without notifications and another
    // descriptor where its CCCD was.
    struct Case {
        const char* address;
        const char* policy;
        std::vector<std::string> flags;
        bool notifying;
        const char* startNotify;
    } cases[] = {
        // The re-enable at link-up wrote the old CCCD handle and was refused, which ended the
        // session but left Notifying; a new session writes the old handle again.
        {kTag,
         "always",
         {"read", "notify"},
         true,
         "org.bluez.Error.NotPermitted: Write not permitted"},
        {"00:02:5b:00:a5:a8",
         "no",
         {"read"},
         false,
         "org.bluez.Error.NotSupported: Operation is not supported"},
    };
    for (const Case& c : cases) {
        MockCall("SetCachePolicy", std::string(c.policy));
        const std::string tag = MockBluez::DevicePath(c.address);
        ConnectTag(c.address);
        Call(CharPath(kBatteryLevel, c.address), kChar, "StartNotify");
        // Writing 0x00 to the key request sends the tag into its bootloader, which drops the link.
        Write(CharPath(kKeyRequest, c.address), {0x00});  // into the bootloader
        ASSERT_TRUE(mock.WaitFor([&] { return !Flag(tag, kDevice, "Connected"); }, kTimeoutMs));
        Call(tag, kDevice, "Connect");
        ASSERT_TRUE(
            mock.WaitFor([&] { return Flag(tag, kDevice, "ServicesResolved"); }, kTimeoutMs));
        EXPECT_NE(CharPath("00001015-d102-11e1-9b23-00025b00a5a5", c.address), "") << c.policy;
        const std::string level = CharPath(kBatteryLevel, c.address);
        ASSERT_NE(level, "") << c.policy;
        // With "always" the old objects keep their old flags, including notify; with "no" the new
        // database shows only read.
        EXPECT_EQ(mock.Property(level, kChar, "Flags").get<std::vector<std::string>>(), c.flags)
            << c.policy;
        // Notifying survives the reconnection only when the objects were kept.
        EXPECT_EQ(Flag(level, kChar, "Notifying"), c.notifying) << c.policy;
        EXPECT_EQ(ErrorOf([&] { Call(level, kChar, "StartNotify"); }), c.startNotify) << c.policy;
    }
}

TEST_F(MockBluezTest, AnswersConcurrentAndRepeatedCallsAsBluetoothdDoes) {
    constexpr const char* kSlow = "00:02:5b:00:a5:aa";  // answers overlap the next call
    ConnectTag(kSlow);
    const std::string tag = MockBluez::DevicePath(kSlow);
    const std::string version = CharPath(kVersion, kSlow);
    // Two reads at once get one answer; the Value signal goes out before it.
    std::vector<std::string> events;
    const auto proxy = Object(version);
    proxy->uponSignal("PropertiesChanged")
        .onInterface("org.freedesktop.DBus.Properties")
        .call([&](const std::string&, const std::map<std::string, sdbus::Variant>& changed,
                  const std::vector<std::string>&) {
            if (changed.count("Value")) events.push_back("value");
        });
    proxy->finishRegistration();
    std::vector<std::vector<uint8_t>> answers;
    for (int i = 0; i < 2; ++i) {
        proxy->callMethodAsync("ReadValue")
            .onInterface(kChar)
            .withArguments(Options{})
            .uponReplyInvoke([&](const sdbus::Error* e, std::vector<uint8_t> value) {
                events.push_back(e ? e->getName() : "reply");
                answers.push_back(value);
            });
    }
    ASSERT_TRUE(mock.WaitFor([&] { return answers.size() == 2; }, kTimeoutMs));
    // A single Value change is signalled, and it comes before both replies.
    EXPECT_EQ(events, (std::vector<std::string>{"value", "reply", "reply"}));
    // Both overlapping reads get the same value.
    EXPECT_EQ(answers[0], answers[1]);

    // A second write while one is under way is refused.
    const auto key = Object(CharPath(kKeyRequest, kSlow));
    std::vector<std::string> writes;
    for (int i = 0; i < 2; ++i) {
        key->callMethodAsync("WriteValue")
            .onInterface(kChar)
            .withArguments(std::vector<uint8_t>{0x01}, Options{})
            .uponReplyInvoke(
                [&](const sdbus::Error* e) { writes.push_back(e ? e->getName() : ""); });
    }
    ASSERT_TRUE(mock.WaitFor([&] { return writes.size() == 2; }, kTimeoutMs));
    // The refusal of the second write arrives before the first write's success, which waits for
    // the slow tag.
    EXPECT_EQ(writes, (std::vector<std::string>{"org.bluez.Error.InProgress", ""}));

    // What bluetoothd takes for a success.
    const std::string level = CharPath(kBatteryLevel, kSlow);
    // Repeated StartNotify, and Connect on a connected device, are answered with success.
    EXPECT_EQ(ErrorOf([&] { Call(level, kChar, "StartNotify"); }), "");
    EXPECT_EQ(ErrorOf([&] { Call(level, kChar, "StartNotify"); }), "");
    EXPECT_EQ(ErrorOf([&] { Call(tag, kDevice, "Connect"); }), "");
}

TEST_F(MockBluezTest, DisconnectTakesEffectAfterTheTimerAndRefusesStartNotifyMeanwhile) {
    MockCall("SetTimeScale", 0.25);  // 500 ms
    ConnectTag();
    const std::string tag = MockBluez::DevicePath(kTag);
    const std::string level = CharPath(kBatteryLevel);
    const auto device = Object(tag);
    bool answered = false;
    const auto start = std::chrono::steady_clock::now();
    // Sent asynchronously so the test can act while the disconnect is still pending.
    device->callMethodAsync("Disconnect")
        .onInterface(kDevice)
        .uponReplyInvoke([&](const sdbus::Error*) { answered = true; });
    EXPECT_EQ(ErrorOf([&] { Call(level, kChar, "StartNotify"); }),
              "org.bluez.Error.NotConnected: Not Connected");
    // While the disconnect is pending, reads still work even though StartNotify is refused.
    EXPECT_NE(Read(CharPath(kVersion)), std::vector<uint8_t>{});  // the link still stands
    EXPECT_TRUE(Flag(tag, kDevice, "Connected"));
    ASSERT_TRUE(mock.WaitFor([&] { return answered; }, kTimeoutMs));
    // 450 ms rather than 500 leaves some slack for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_FALSE(Flag(tag, kDevice, "Connected"));
    EXPECT_EQ(ErrorOf([&] { Call(tag, kDevice, "Disconnect"); }), "");  // not connected
}

TEST_F(MockBluezTest, WritesLongerThanTheMtuGoOutAsLongWrites) {
    ConnectTag();
    const std::string key = CharPath(kKeyRequest);
    // 247 is the MTU before SetMtu lowers it to 23.
    EXPECT_EQ(mock.Property(key, kChar, "MTU").get<uint16_t>(), 247);
    MockCall("SetMtu", std::string(kTag), uint16_t{23});
    struct Case {
        size_t length;
        const char* error;
    } cases[] = {
        {20, "org.bluez.Error.InvalidArguments: Invalid Length"},  // the device's own answer
        {21, "org.bluez.Error.NotSupported: Operation is not supported"},  // no prepared writes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf([&] { Write(key, std::vector<uint8_t>(c.length, 0x01)); }), c.error)
            << c.length;
    }
}

TEST_F(MockBluezTest, RssiComesWithDiscoveryAndChangesByTheThreshold) {
    const std::string tag = MockBluez::DevicePath(kTag);
    Call(MockBluez::kAdapterPath, kAdapter, "StartDiscovery");
    ASSERT_TRUE(mock.WaitFor([&] { return mock.Objects().count(tag) > 0; }, kTimeoutMs));
    EXPECT_EQ(mock.Property(tag, kDevice, "RSSI").get<int16_t>(), -60);
    struct Case {
        int16_t advertised;
        int16_t seen;
    } cases[] = {{-65, -60}, {-67, -60}, {-68, -68}, {-61, -68}, {-59, -59}};
    for (const Case& c : cases) {
        MockCall("SetMockRssi", std::string(kTag), c.advertised);
        // Keeps processing the bus for 400 ms and ignores the result.
        mock.WaitFor([] { return false; }, 400);  // a few advertisements
        EXPECT_EQ(mock.Property(tag, kDevice, "RSSI").get<int16_t>(), c.seen) << c.advertised;
    }
    Call(MockBluez::kAdapterPath, kAdapter, "StopDiscovery");
    // RSSI is dropped from the device when discovery stops, and comes back once it is started
    // again.
    EXPECT_EQ(mock.Objects().at(tag).at(kDevice).count("RSSI"), 0u);
    Call(MockBluez::kAdapterPath, kAdapter, "StartDiscovery");
    EXPECT_TRUE(
        mock.WaitFor([&] { return mock.Objects().at(tag).at(kDevice).count("RSSI"); }, kTimeoutMs));
}

TEST_F(MockBluezTest, PairsItselfWhenTheDeviceAsksForEncryption) {
    struct Case {
        const char* address;
        bool accept;
        const char* error;
        bool paired;
    } cases[] = {
        {"00:02:5b:00:a5:a7", true, "", true},
        {"00:02:5b:00:a5:a9", false, "org.bluez.Error.NotPermitted: Not paired", false},
    };
    const Case* current = nullptr;
    std::vector<std::string> asked;
    std::string cancel;
    // The agent lives on the test's own connection and is served while WaitFor processes the bus.
    const auto agent = sdbus::createObject(mock.Bus(), "/test/agent");
    agent->registerMethod("RequestAuthorization")
        .onInterface("org.bluez.Agent1")
        .implementedAs([&](const sdbus::ObjectPath& device) {
            asked.push_back("RequestAuthorization");
            // No Pair is under way: there is nothing to cancel.
            cancel = ErrorOf([&] { Call(device, kDevice, "CancelPairing"); });
            // Rejecting authorization makes the pending read fail as not paired.
            if (!current->accept) throw sdbus::Error("org.bluez.Error.Rejected", "Rejected");
        });
    agent->registerMethod("RequestConfirmation")
        .onInterface("org.bluez.Agent1")
        .implementedAs(
            [&](const sdbus::ObjectPath&, uint32_t) { asked.push_back("RequestConfirmation"); });
    agent->registerMethod("Cancel").onInterface("org.bluez.Agent1").implementedAs([] {});
    agent->finishRegistration();
    // Registered for this client, so the mock asks this agent when a device demands encryption.
    Object("/org/bluez")
        ->callMethod("RegisterAgent")
        .onInterface("org.bluez.AgentManager1")
        .withArguments(sdbus::ObjectPath("/test/agent"), std::string("KeyboardDisplay"));
    for (const Case& c : cases) {
        current = &c;
        asked.clear();
        cancel.clear();
        const char* kJustWorks = c.address;
        ConnectTag(kJustWorks);
        const auto version = Object(CharPath(kVersion, kJustWorks));
        std::optional<std::string> error;
        // Asynchronous, so WaitFor keeps processing the bus and the agent's calls can be answered
        // while the read waits.
        version->callMethodAsync("ReadValue")
            .onInterface(kChar)
            .withArguments(Options{})
            .uponReplyInvoke([&](const sdbus::Error* e, std::vector<uint8_t>) {
                error = e ? e->getName() + ": " + e->getMessage() : "";
            });
        ASSERT_TRUE(mock.WaitFor([&] { return error.has_value(); }, kTimeoutMs));
        EXPECT_EQ(*error, c.error);
        // Only authorization is requested; RequestConfirmation is never called.
        EXPECT_EQ(asked, std::vector<std::string>{"RequestAuthorization"});
        EXPECT_EQ(cancel, "org.bluez.Error.DoesNotExist: Does Not Exist");
        // Paired follows the agent's answer.
        EXPECT_EQ(Flag(MockBluez::DevicePath(kJustWorks), kDevice, "Paired"), c.paired);
    }
}

}  // namespace
}  // namespace mirelo::test

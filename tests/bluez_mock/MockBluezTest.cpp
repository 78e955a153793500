// The mock bluetoothd itself, driven over the bus as the backend drives it: the tool's own
// tests below rely on it behaving as described here.

#include <gtest/gtest.h>

#include "bluez_mock/MockBluez.h"
#include "sim/AttributeTable.h"
#include "sim/FleetFile.h"

namespace mirelo::test {
namespace {

constexpr const char* kTag = "00:02:5b:00:a5:a5";  // bootloader method, built-in fleet
constexpr const char* kDevice = "org.bluez.Device1";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kChar = "org.bluez.GattCharacteristic1";
constexpr uint32_t kTimeoutMs = 5000;

class MockBluezTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(mock.Error(), ""); }

    std::unique_ptr<sdbus::IProxy> Object(const std::string& path) {
        return sdbus::createProxy(mock.Bus(), "org.bluez", path);
    }
    void Call(const std::string& path, const std::string& interface, const std::string& method) {
        Object(path)->callMethod(method).onInterface(interface);
    }
    // The D-Bus error name of `call`, empty when it succeeds.
    template <class F>
    static std::string ErrorOf(F&& call) {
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
    void ConnectTag() {
        const std::string tag = MockBluez::DevicePath(kTag);
        Call(MockBluez::kAdapterPath, kAdapter, "StartDiscovery");
        ASSERT_TRUE(mock.WaitFor([&] { return mock.Objects().count(tag) > 0; }, kTimeoutMs));
        Call(tag, kDevice, "Connect");
        ASSERT_TRUE(
            mock.WaitFor([&] { return Flag(tag, kDevice, "ServicesResolved"); }, kTimeoutMs));
    }
    // The path of the characteristic with `uuid` under the tag.
    std::string CharPath(const std::string& uuid) {
        for (const auto& [path, interfaces] : mock.Objects()) {
            const auto found = interfaces.find(kChar);
            if (found != interfaces.end() && found->second.at("UUID").get<std::string>() == uuid)
                return path;
        }
        return "";
    }

    MockBluez mock{{}};
};

TEST_F(MockBluezTest, DiscoveryListsTheFleetAndRefusesASecondStart) {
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

TEST_F(MockBluezTest, ExportsTheSimulatedDatabaseWithItsHandlesInThePaths) {
    ConnectTag();
    // What the simulated device offers, with the handles a GATT server gives it.
    sim::Fleet fleet;
    std::string error;
    ASSERT_TRUE(sim::FleetFile::Parse(sim::FleetFile::DefaultText(), "fleet", fleet, error));
    const sim::AttributeTable table(fleet.devices.front().model->Services());
    std::vector<std::string> expected;
    for (const ServiceRecord& service : table.Records()) {
        char name[64];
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
    ConnectTag();
    EXPECT_EQ(CharPath("00001011-d102-11e1-9b23-00025b00a5a5"), "");
    EXPECT_TRUE(mock.WaitFor([&] { return CharPath("00001011-d102-11e1-9b23-00025b00a5a5") != ""; },
                             kTimeoutMs));
}

}  // namespace
}  // namespace mirelo::test

/*
 * Checks BuildGattDatabase, which turns the object tree bluetoothd lists through GetManagedObjects
 * into handle-numbered GATT records for one device. The Objects builder assembles such a tree,
 * keyed by object path and then by interface. TwoServices gives a well-formed baseline that later
 * tests damage. Handles come from the hex digits in object names, service end handles from the
 * next service's start, and property bits from Flags strings. The result also maps value and
 * descriptor handles back to object paths, and complete goes false whenever the objects cannot
 * form a consistent database.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bluez/GattDatabase.h"

using namespace mirelo;
using namespace mirelo::bluez;

namespace {

const std::string kDevice = "/org/bluez/hci0/dev_00_02_5B_00_00_01";
const std::string kOtherDevice = "/org/bluez/hci0/dev_00_02_5B_00_00_02";

std::string Uuid16(uint16_t value) {
    char text[40];
    // This builds the 128-bit text form on the Bluetooth base UUID, so 0x180F becomes a string
    // starting "0000180f-". The 36 characters plus the terminator fit in 40.
    std::snprintf(text, sizeof text, "0000%04x-0000-1000-8000-00805f9b34fb", value);
    return text;
}

// bluetoothd's objects, as GetManagedObjects lists them.
class Objects {
public:
    Objects& Service(const std::string& path, const std::string& uuid) {
        return Add(path, kServiceInterface,
                   {{"UUID", sdbus::Variant(uuid)}, {"Primary", sdbus::Variant(true)}});
    }
    Objects& Characteristic(const std::string& path, const std::string& uuid,
                            std::vector<std::string> flags) {
        return Add(path, kCharacteristicInterface,
                   {{"UUID", sdbus::Variant(uuid)}, {"Flags", sdbus::Variant(flags)}});
    }
    Objects& Descriptor(const std::string& path, const std::string& uuid) {
        return Add(path, kDescriptorInterface, {{"UUID", sdbus::Variant(uuid)}});
    }
    // A second Add with the same path and interface replaces the properties, and returning *this
    // lets calls chain.
    Objects& Add(const std::string& path, const std::string& interface, Properties properties) {
        tree[sdbus::ObjectPath(path)][interface] = std::move(properties);
        return *this;
    }

    ObjectTree tree;
};

// A battery service and a vendor service with a notifying characteristic, under the device;
// another device, an adapter and the device object itself beside them.
Objects TwoServices() {
    Objects objects;
    // The adapter, the bare device object and the other device's objects are all present so that
    // the builder has something to leave out.
    objects.Add("/org/bluez/hci0", kAdapterInterface, {})
        .Add(kDevice, kDeviceInterface, {})
        .Service(kDevice + "/service0010", Uuid16(0x180F))
        .Characteristic(kDevice + "/service0010/char0011", Uuid16(0x2A19), {"read", "notify"})
        .Descriptor(kDevice + "/service0010/char0011/desc0013", Uuid16(0x2902))
        .Service(kDevice + "/service0020", "00001100-d102-11e1-9b23-00025b00a5a5")
        .Characteristic(kDevice + "/service0020/char0021", "00001101-d102-11e1-9b23-00025b00a5a5",
                        {"write"})
        .Characteristic(kDevice + "/service0020/char0023", "00001102-d102-11e1-9b23-00025b00a5a5",
                        {"read", "write-without-response", "indicate", "encrypt-read"})
        .Descriptor(kDevice + "/service0020/char0023/desc0025", Uuid16(0x2901))
        .Descriptor(kDevice + "/service0020/char0023/desc0026", Uuid16(0x2902))
        .Service(kOtherDevice + "/service0001", Uuid16(0x1801))
        .Characteristic(kOtherDevice + "/service0001/char0002", Uuid16(0x2A05), {"indicate"});
    return objects;
}

TEST(GattDatabaseTest, BuildsHandlesFromTheObjectNames) {
    const GattDatabase database = BuildGattDatabase(TwoServices().tree, kDevice);
    ASSERT_TRUE(database.complete);
    ASSERT_EQ(database.services.size(), 2u);  // the other device's service is not among them

    const ServiceRecord& battery = database.services[0];
    EXPECT_EQ(battery.uuid.kind, BleUuid::KIND_16);
    EXPECT_EQ(battery.uuid.value16, 0x180F);
    EXPECT_EQ(battery.startHandle, 0x0010);
    // The next service starts at 0x0020, so this one ends at 0x001F.
    EXPECT_EQ(battery.endHandle, 0x001F);  // up to the next service
    ASSERT_EQ(battery.characteristics.size(), 1u);
    const CharacteristicRecord& level = battery.characteristics[0];
    EXPECT_EQ(level.declarationHandle, 0x0011);
    // char0011 names the declaration handle, and the value handle is one above it.
    EXPECT_EQ(level.valueHandle, 0x0012);
    // read gives 0x02 and notify gives 0x10.
    EXPECT_EQ(level.properties, 0x02 | 0x10);
    ASSERT_EQ(level.descriptors.size(), 1u);
    EXPECT_EQ(level.descriptors[0].handle, 0x0013);
    EXPECT_EQ(level.descriptors[0].uuid.value16, 0x2902);

    const ServiceRecord& vendor = database.services[1];
    EXPECT_EQ(vendor.uuid.kind, BleUuid::KIND_128);
    EXPECT_EQ(vendor.startHandle, 0x0020);
    EXPECT_EQ(vendor.endHandle, 0xFFFF);  // the last service
    ASSERT_EQ(vendor.characteristics.size(), 2u);
    EXPECT_EQ(vendor.characteristics[0].valueHandle, 0x0022);
    EXPECT_EQ(vendor.characteristics[0].properties, 0x08);
    EXPECT_EQ(vendor.characteristics[1].valueHandle, 0x0024);
    // Only read, write-without-response and indicate contribute bits here.
    EXPECT_EQ(vendor.characteristics[1].properties, 0x02 | 0x04 | 0x20);  // encrypt-read: no bit
    ASSERT_EQ(vendor.characteristics[1].descriptors.size(), 2u);
    EXPECT_EQ(vendor.characteristics[1].descriptors[1].handle, 0x0026);

    // The objects behind the handles the tool will read and write.
    EXPECT_EQ(database.characteristicPaths.at(0x0012), kDevice + "/service0010/char0011");
    // characteristicPaths is keyed by value handle, so 0x0024 points at char0023.
    EXPECT_EQ(database.characteristicPaths.at(0x0024), kDevice + "/service0020/char0023");
    EXPECT_EQ(database.descriptorPaths.at(0x0026), kDevice + "/service0020/char0023/desc0026");
    // The three keys are 0x0012, 0x0022 and 0x0024; the other device's characteristic is not among
    // them.
    EXPECT_EQ(database.characteristicPaths.size(), 3u);
    // The three descriptor keys are 0x0013, 0x0025 and 0x0026.
    EXPECT_EQ(database.descriptorPaths.size(), 3u);
}

TEST(GattDatabaseTest, DetectsSetsThatAreNotWhole) {
    struct Case {
        const char* what;
        std::function<void(Objects&)> change;
    };
    const Case cases[] = {
        {"a characteristic before its service",
         [](Objects& o) { o.tree.erase(sdbus::ObjectPath(kDevice + "/service0010")); }},
        {"a descriptor before its characteristic",
         [](Objects& o) { o.tree.erase(sdbus::ObjectPath(kDevice + "/service0020/char0023")); }},
        {"a malformed name",
         [](Objects& o) { o.Service(kDevice + "/service00x0", Uuid16(0x1800)); }},
        {"an object without a UUID",
         [](Objects& o) {
             // This characteristic has Flags but no UUID property.
             o.Add(kDevice + "/service0010/char0014", kCharacteristicInterface,
                   {{"Flags", sdbus::Variant(std::vector<std::string>{"read"})}});
         }},
        {"a UUID of another type",
         [](Objects& o) {
             o.Add(kDevice + "/service0030", kServiceInterface, {{"UUID", sdbus::Variant(true)}});
         }},
        {"a characteristic past its service's end",
         [](Objects& o) {
             // char001f declares at 0x001F, so its value handle 0x0020 falls past the battery
             // service's end of 0x001F.
             o.Characteristic(kDevice + "/service0010/char001f", Uuid16(0x2A00), {"read"});
         }},
        {"a descriptor before its characteristic's value",
         [](Objects& o) {
             // desc0011 sits at 0x0011, which is not above its characteristic's value handle
             // 0x0012.
             o.Descriptor(kDevice + "/service0010/char0011/desc0011", Uuid16(0x2902));
         }},
        {"no objects at all", [](Objects& o) { o.tree.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Objects objects = TwoServices();
        c.change(objects);
        // Each case damages a fresh baseline, so only one fault is present at a time.
        EXPECT_FALSE(BuildGattDatabase(objects.tree, kDevice).complete);
    }
}

TEST(GattDatabaseTest, ObjectsOfADeviceWithALongerPathAreNotItsOwn) {
    // "/dev_..._01" is a prefix of "/dev_..._011" as text, but not as a path.
    Objects objects;
    // The text kDevice + "1" starts with kDevice, so a bare string-prefix match would wrongly
    // claim this service.
    objects.Service(kDevice + "1/service0001", Uuid16(0x1800));
    EXPECT_TRUE(BuildGattDatabase(objects.tree, kDevice).services.empty());
}

TEST(GattDatabaseTest, PropertyBitsOfTheFlags) {
    // Each of the eight flags sets one bit from 0x01 to 0x80, in the order listed, and together
    // they make 0xFF.
    EXPECT_EQ(PropertyBits({"broadcast", "read", "write-without-response", "write", "notify",
                            "indicate", "authenticated-signed-writes", "extended-properties"}),
              0xFF);
    // Flags with no property bit add nothing.
    EXPECT_EQ(PropertyBits({"encrypt-write", "reliable-write", "writable-auxiliaries"}), 0);
}

}  // namespace

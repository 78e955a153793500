/*
 * Checks how BleDevice stores a discovered GATT database and answers lookups on it. The helpers
 * build discovery records from 16-bit UUIDs. Each characteristic's declaration handle sits one
 * below its value handle and its properties are 0x1A. Each service spans sixteen handles from its
 * start. Each test passes the records to StoreDatabase, then queries FindCharacteristicHandle,
 * FindService and Database to see which duplicates survive, where the CCCD goes, and whether a
 * later store replaces the earlier database whole.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ble/BleDevice.h"

using namespace mirelo;

namespace {

DescriptorRecord Descriptor(uint16_t uuid, uint16_t handle) {
    return {BleUuid::From16(uuid), handle};
}

CharacteristicRecord Characteristic(uint16_t uuid, uint16_t valueHandle,
                                    std::vector<DescriptorRecord> descriptors = {}) {
    // A value handle of 0x12 gives a declaration handle of 0x11, the value the first test expects.
    return {BleUuid::From16(uuid), static_cast<uint16_t>(valueHandle - 1), valueHandle, 0x1A,
            std::move(descriptors)};
}

ServiceRecord Service(uint16_t uuid, uint16_t start, std::vector<CharacteristicRecord> chars) {
    // A start of 0x10 gives an end of 0x1F.
    return {BleUuid::From16(uuid), start, static_cast<uint16_t>(start + 0x0F), std::move(chars)};
}

const BleUuid kService = BleUuid::From16(0x1234);

}  // namespace

TEST(GattDatabase, StoresCharacteristicsWithTheirCccdAndOtherDescriptors) {
    BleDevice device;
    device.StoreDatabase({Service(
        0x1234, 0x10,
        {Characteristic(0x0001, 0x12, {Descriptor(0x2901, 0x13), Descriptor(0x2904, 0x14)}),
         Characteristic(
             0x0002, 0x16,
             {Descriptor(0x2902, 0x17), Descriptor(0x2901, 0x18), Descriptor(0x2902, 0x19)})})});

    // Without a CCCD: 0 for the CCCD, every descriptor kept in discovery order.
    EXPECT_EQ(device.FindCharacteristicHandle(kService, BleUuid::From16(0x0001), true), 0);
    // Passing false asks for the value handle rather than the CCCD handle, so 0x12 comes back even
    // though the CCCD lookup gave 0.
    EXPECT_EQ(device.FindCharacteristicHandle(kService, BleUuid::From16(0x0001), false), 0x12);
    GattService service;
    // FindService fills the caller's own GattService, so the references taken below point into
    // this local object.
    ASSERT_TRUE(device.FindService(kService, service));
    // at() throws if the UUID is not a key, which fails the test rather than reading a default
    // entry.
    const auto& plain = service.characteristics.at(BleUuid::From16(0x0001));
    ASSERT_EQ(plain.descriptors.size(), 2u);
    EXPECT_EQ(plain.descriptors[0].handle, 0x13);
    EXPECT_EQ(plain.descriptors[1].handle, 0x14);
    EXPECT_EQ(plain.declarationHandle, 0x11);
    EXPECT_EQ(plain.properties, 0x1A);

    // The later of two CCCDs wins; the CCCD is not among the descriptors.
    EXPECT_EQ(device.FindCharacteristicHandle(kService, BleUuid::From16(0x0002), true), 0x19);
    // Both 0x17 and 0x19 are 0x2902 descriptors, and only the handle of the second is reported; of
    // the three descriptors, only 0x18 stays in the list.
    const auto& notifying = service.characteristics.at(BleUuid::From16(0x0002));
    ASSERT_EQ(notifying.descriptors.size(), 1u);
    EXPECT_EQ(notifying.descriptors[0].handle, 0x18);
    EXPECT_EQ(service.startHandle, 0x10);
    EXPECT_EQ(service.endHandle, 0x1F);
}

TEST(GattDatabase, TheFirstOfEqualUuidsWins) {
    BleDevice device;
    device.StoreDatabase(
        {Service(0x1234, 0x10, {Characteristic(0x0001, 0x12), Characteristic(0x0001, 0x22)}),
         Service(0x1234, 0x40, {Characteristic(0x0001, 0x42)})});
    // Two services with UUID 0x1234 collapse into one entry.
    EXPECT_EQ(device.Database().size(), 1u);
    // The answer 0x12 comes from the first characteristic of the first service, so the entries at
    // 0x22 and 0x42 were dropped.
    EXPECT_EQ(device.FindCharacteristicHandle(kService, BleUuid::From16(0x0001), false), 0x12);
}

TEST(GattDatabase, LookupsOfMissingEntriesAnswerNothingAndLeaveTheCallersCopy) {
    BleDevice device;
    device.StoreDatabase({Service(0x1234, 0x10, {Characteristic(0x0001, 0x12)})});
    EXPECT_EQ(
        device.FindCharacteristicHandle(BleUuid::From16(0x180F), BleUuid::From16(0x2A19), false),
        0);
    EXPECT_EQ(device.FindCharacteristicHandle(kService, BleUuid::From16(0x0009), false), 0);

    GattService kept;
    kept.startHandle = 0x55;
    EXPECT_FALSE(device.FindService(BleUuid::From16(0x180F), kept));
    EXPECT_EQ(kept.startHandle, 0x55);

    // Found: the caller's copy is replaced whole, stale characteristics included.
    kept.characteristics[BleUuid::From16(0x0009)] = {};
    ASSERT_TRUE(device.FindService(kService, kept));
    EXPECT_EQ(kept.startHandle, 0x10);
    EXPECT_EQ(kept.characteristics.size(), 1u);
}

TEST(GattDatabase, AnotherDiscoveryReplacesTheDatabase) {
    BleDevice device;
    device.StoreDatabase({Service(0x1234, 0x10, {Characteristic(0x0001, 0x12)})});
    device.StoreDatabase({Service(0x1800, 0x01, {}), Service(0x180F, 0x20, {})});
    EXPECT_EQ(device.FindCharacteristicHandle(kService, BleUuid::From16(0x0001), false), 0);
    std::vector<uint16_t> walked;
    for (const auto& [uuid, service] : device.Database()) walked.push_back(uuid.value16);
    // The walk expects 0x180F before 0x1800, which is the reverse of the order they were stored
    // in.
    EXPECT_EQ(walked, (std::vector<uint16_t>{0x180F, 0x1800}));
    // Storing an empty list leaves no services at all.
    device.StoreDatabase({});
    EXPECT_TRUE(device.Database().empty());
}

/*
 * Checks three value types on their own. The first is the ordering BleUuidOrder imposes on UUIDs,
 * which decides both the walk order of a map and which keys count as equal. The second is how
 * KeyToText prints a key of eight 16-bit words. The third is how PairedDeviceRecord stores and
 * reads back a device name in its fixed-size field.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ble/BleUuid.h"
#include "ble/KeyText.h"
#include "ble/PairedDeviceRecord.h"

using namespace mirelo;

namespace {

// Builds a 128-bit UUID with every byte zero except bytes 15 and 0.
BleUuid Uuid128(uint8_t byte15, uint8_t byte0) {
    std::array<uint8_t, 16> bytes{};
    bytes[15] = byte15;
    bytes[0] = byte0;
    return BleUuid::From128(bytes);
}

}  // namespace

// Every 128-bit key comes before every 16-bit key, and each group runs from greatest to least.
// Among the 128-bit keys byte 15 weighs most: 10..00 comes before 00..02, which comes before
// 00..01. Among the 16-bit keys, 0x180F comes before 0x1800, which comes before 0x0003.
TEST(BleUuidOrder, WalksLongUuidsFirstThenShortOnesFromTheGreatestDown) {
    std::map<BleUuid, std::string, BleUuidOrder> map;
    map[BleUuid::From16(0x1800)] = "16-bit 1800";
    map[Uuid128(0x00, 0x01)] = "128-bit 00..01";
    map[BleUuid::From16(0x180F)] = "16-bit 180f";
    map[Uuid128(0x10, 0x00)] = "128-bit 10..00";
    map[BleUuid::From16(0x0003)] = "16-bit 0003";
    map[Uuid128(0x00, 0x02)] = "128-bit 00..02";

    std::vector<std::string> walked;
    for (const auto& [uuid, name] : map) walked.push_back(name);
    EXPECT_EQ(walked,
              (std::vector<std::string>{"128-bit 10..00", "128-bit 00..02", "128-bit 00..01",
                                        "16-bit 180f", "16-bit 1800", "16-bit 0003"}));
}

TEST(BleUuidOrder, KeysAreTheSameOnlyWithinOneKind) {
    const BleUuidOrder before;
    const auto same = [&](const BleUuid& a, const BleUuid& b) {
        // Two keys are the same key when neither orders before the other.
        return !before(a, b) && !before(b, a);
    };
    // The 128-bit form of 0x180F (0000180f-0000-1000-8000-00805f9b34fb) is another key.
    const BleUuid longForm = BleUuid::From128(
        {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x0F, 0x18, 0, 0});
    EXPECT_FALSE(same(BleUuid::From16(0x180F), longForm));
    // A 16-bit key ignores the 128-bit field and the reverse.
    BleUuid shortWithNoise = BleUuid::From16(0x180F);
    // value128 is not compared for a 16-bit UUID, so this stray byte leaves the key unchanged.
    shortWithNoise.value128[3] = 9;
    EXPECT_TRUE(same(BleUuid::From16(0x180F), shortWithNoise));
    BleUuid longWithNoise = longForm;
    longWithNoise.value16 = 7;
    EXPECT_TRUE(same(longForm, longWithNoise));
    // Kinds other than 2 and 16 make one key per kind, whatever the values.
    BleUuid odd1;
    odd1.kind = 4;
    odd1.value16 = 1;
    BleUuid odd2 = odd1;
    odd2.value16 = 2;
    EXPECT_TRUE(same(odd1, odd2));
}

TEST(KeyToText, WritesEachWordAsFourHexDigitsWordZeroFirst) {
    const uint16_t words[8] = {0x0001, 0xABCD, 0x0000, 0xFFFF, 0x1234, 0x00F0, 0x0A0B, 0x8000};
    // Worked example: 0x00F0 becomes "00f0" and 0x8000 becomes "8000", in lowercase with leading
    // zeros kept, in array order.
    EXPECT_EQ(KeyToText(words), "0001abcd0000ffff123400f00a0b8000");
}

// Each case has a byte length of 51 or less; only whole UTF-8 sequences that end within 50 bytes
// are kept. For example, 49 'a' plus the two-byte é makes 51 bytes, so the é is dropped whole. 47
// 'a' plus the three-byte € makes exactly 50, so the € stays.
TEST(PairedDeviceRecord, KeepsAtMostFiftyBytesWithoutSplittingACharacter) {
    const std::string fifty(50, 'a');
    const struct {
        std::string name;
        std::string stored;
    } cases[] = {
        {"Keyboard", "Keyboard"},
        {fifty, fifty},
        {fifty + "b", fifty},
        {std::string(49, 'a') + "\xC3\xA9", std::string(49, 'a')},      // 2-byte é at 49
        {std::string(48, 'a') + "\xE2\x82\xAC", std::string(48, 'a')},  // 3-byte € at 48
        {std::string(47, 'a') + "\xE2\x82\xAC", std::string(47, 'a') + "\xE2\x82\xAC"},  // fits
        {std::string(47, 'a') + "\xF0\x9F\x94\x91", std::string(47, 'a')},  // 4-byte at 47
    };
    for (const auto& c : cases) {
        PairedDeviceRecord record;
        // Filling the field first shows that SetName writes over every byte that was there before.
        std::memset(record.name, 'x', sizeof record.name);  // stale bytes must not survive
        record.SetName(c.name);
        EXPECT_EQ(record.Name(), c.stored) << c.name;
        // After any name, the last byte of the field is NUL.
        EXPECT_EQ(record.name[PairedDeviceRecord::kNameBytes - 1], '\0') << c.name;
    }
}

TEST(PairedDeviceRecord, ReadsANameThatFillsTheFieldWithoutItsNul) {
    PairedDeviceRecord record;
    std::memset(record.name, 'n', sizeof record.name);
    // Name() stops at the end of the field, so a field with no NUL reads back as all of its bytes.
    EXPECT_EQ(record.Name(), std::string(51, 'n'));
}

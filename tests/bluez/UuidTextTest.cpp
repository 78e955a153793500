/*
 * Checks ParseUuidText. Only the 36-character dashed form is accepted, in either letter case. A
 * base-range UUID whose top 16 bits are zero becomes a 16-bit BleUuid. Any other UUID becomes a
 * 128-bit value whose bytes run in the reverse of the text's order.
 */
#include <gtest/gtest.h>

#include <optional>

#include "bluez/UuidText.h"

using namespace mirelo;
using namespace mirelo::bluez;

namespace {

TEST(UuidTextTest, BaseRangeUuidsBecomeSixteenBit) {
    for (const char* text :
         {"0000180f-0000-1000-8000-00805f9b34fb", "0000180F-0000-1000-8000-00805F9B34FB"}) {
        const auto uuid = ParseUuidText(text);
        // ASSERT stops this test here, so the dereferences below never meet an empty optional.
        ASSERT_TRUE(uuid);
        EXPECT_EQ(uuid->kind, BleUuid::KIND_16);
        EXPECT_EQ(uuid->value16, 0x180F);
    }
}

TEST(UuidTextTest, OtherUuidsStay128BitLittleEndian) {
    // A vendor UUID, and a 32-bit value of the base range, which has no 16-bit form.
    const auto vendor = ParseUuidText("00001016-d102-11e1-9b23-00025b00a5a5");
    ASSERT_TRUE(vendor);
    EXPECT_EQ(vendor->kind, BleUuid::KIND_128);
    // Byte 0 is the text's last byte and byte 15 its first, which is the text reversed.
    const std::array<uint8_t, 16> expected = {0xa5, 0xa5, 0x00, 0x5b, 0x02, 0x00, 0x23, 0x9b,
                                              0xe1, 0x11, 0x02, 0xd1, 0x16, 0x10, 0x00, 0x00};
    EXPECT_EQ(vendor->value128, expected);

    // Top bits 0x1234 are not zero, so there is no 16-bit form.
    const auto wide = ParseUuidText("1234180f-0000-1000-8000-00805f9b34fb");
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->kind, BleUuid::KIND_128);
    // The text's first byte lands last, as the reversed order requires.
    EXPECT_EQ(wide->value128[15], 0x12);
}

TEST(UuidTextTest, RefusesOtherForms) {
    // Covers the empty string, a bare 16-bit value and the 32 digits without dashes.
    for (const char* text : {"", "180f", "0000180f00001000800000805f9b34fb",
                             "0000180f-0000-1000-8000-00805f9b34f",    // one digit short
                             "0000180f-0000-1000-8000-00805f9b34fbb",  // one digit more
                             "0000180f_0000-1000-8000-00805f9b34fb",   // wrong separator
                             "0000180g-0000-1000-8000-00805f9b34fb",   // not hex
                             "0000180f-0000-1000-8000-00805f9b34f-"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseUuidText(text));
    }
}

}  // namespace

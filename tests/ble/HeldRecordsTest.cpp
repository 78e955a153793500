#include "ble/HeldRecords.h"

#include <gtest/gtest.h>

namespace mirelo {
namespace {

TEST(HeldRecordsTest, KeepsEachRecordUntilItsReportIsReleasedOnce) {
    HeldRecords held;
    const ReadConfirm* read = held.Hold(ReadConfirm{0, 7, 0x20, {1, 2, 3}});
    const ValueNotification* value = held.Hold(ValueNotification{0x21, {4}});
    EXPECT_EQ(held.Count(), 2u);
    EXPECT_EQ(read->value, (std::vector<uint8_t>{1, 2, 3}));

    EXPECT_TRUE(held.Release(HostMessageContents{read}));
    EXPECT_EQ(held.Count(), 1u);
    // A second release of the same record, and one never held, are refused.
    EXPECT_FALSE(held.Release(HostMessageContents{read}));
    const WriteConfirm stranger{};
    EXPECT_FALSE(held.Release(HostMessageContents{&stranger}));
    EXPECT_EQ(held.Count(), 1u);
    EXPECT_EQ(value->handle, 0x21);  // untouched by the refused releases
}

TEST(HeldRecordsTest, ContentsWithoutARecordReleaseNothing) {
    HeldRecords held;
    held.Hold(Disconnected{1, 0x13});
    EXPECT_TRUE(held.Release(HostMessageContents{}));
    EXPECT_TRUE(held.Release(HostMessageContents{uint32_t{5}}));
    EXPECT_EQ(held.Count(), 1u);
}

}  // namespace
}  // namespace mirelo

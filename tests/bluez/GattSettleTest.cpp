#include <gtest/gtest.h>

#include "bluez/GattSettle.h"

using namespace mirelo::bluez;
using Verdict = GattSettle::Verdict;

namespace {

TEST(GattSettleTest, WaitsForACompleteSetThatStaysUnchanged) {
    GattSettle settle(250, 10000);
    EXPECT_EQ(settle.Judge(5000, true), Verdict::Wait);  // not started
    settle.Changed(100);                                 // before the start: no effect
    settle.Start(1000);
    EXPECT_EQ(settle.Judge(1249, true), Verdict::Wait);
    EXPECT_EQ(settle.Judge(1250, true), Verdict::Stable);

    // Objects still arriving push the verdict back.
    settle.Changed(1200);
    EXPECT_EQ(settle.Judge(1300, true), Verdict::Wait);
    EXPECT_EQ(settle.Judge(1450, true), Verdict::Stable);
    // An incomplete set is never stable, however quiet.
    EXPECT_EQ(settle.Judge(5000, false), Verdict::Wait);
}

TEST(GattSettleTest, GivesUpOnASetThatNeverSettles) {
    GattSettle settle(250, 2000);
    settle.Start(0);
    EXPECT_EQ(settle.Judge(1999, false), Verdict::Wait);
    EXPECT_EQ(settle.Judge(2000, false), Verdict::GaveUp);
    // Still changing at the longest wait: given up as well.
    settle.Changed(1900);
    EXPECT_EQ(settle.Judge(2000, true), Verdict::GaveUp);
    // Starting again (a new discovery) starts the waits anew.
    settle.Start(3000);
    EXPECT_EQ(settle.Judge(3100, false), Verdict::Wait);
}

}  // namespace

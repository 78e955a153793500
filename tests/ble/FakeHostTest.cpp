/*
 * Tests the fake host's own bookkeeping of scripted answers. An answer that no call ever used
 * fails the test that scripted it, including when a second Answer replaces the first. An answer
 * that was used stays in place for later calls until it is replaced.
 */
#include "support/FakeHost.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "core/ManualEventLoop.h"

namespace mirelo {
namespace {

// The fake host's own check: a scripted answer no call asked for fails the test that
// scripted it, so a script cannot silently stop mattering.
TEST(FakeHostTest, AScriptedAnswerNoCallAskedForFailsTheTest) {
    // EXPECT_NONFATAL_FAILURE catches only failures raised inside its statement, so the loop and
    // host are built and destroyed within the block.
    EXPECT_NONFATAL_FAILURE(
        {
            ManualEventLoop loop;
            FakeHost host(loop);
            host.Answer("VornikBleHostConnect", 0);
            host.VornikBleHostStartLEScan();
        },
        "scripted answer never asked: VornikBleHostConnect");
    EXPECT_NONFATAL_FAILURE(
        {
            ManualEventLoop loop;
            FakeHost host(loop);
            host.Answer("VornikBleHostConnect", 0);
            host.Answer("VornikBleHostConnect", 1);
            host.VornikBleHostConnect(BleAddress{});
        },
        "scripted answer never asked before it was replaced: VornikBleHostConnect");
}

TEST(FakeHostTest, AnAnswerAskedForOnceStaysUntilReplaced) {
    ManualEventLoop loop;
    FakeHost host(loop);
    host.Answer("VornikBleHostConnect", 0);
    EXPECT_EQ(host.VornikBleHostConnect(BleAddress{}), 0);
    EXPECT_EQ(host.VornikBleHostConnect(BleAddress{}), 0);
    // UnusedAnswers lists the answers no call has asked for yet; a new Answer shows up there until
    // its first use.
    EXPECT_TRUE(host.UnusedAnswers().empty());
    host.Answer("VornikBleHostConnect", 1);
    EXPECT_EQ(host.UnusedAnswers(), std::vector<std::string>{"VornikBleHostConnect"});
    EXPECT_EQ(host.VornikBleHostConnect(BleAddress{}), 1);
    EXPECT_TRUE(host.UnusedAnswers().empty());
}

}  // namespace
}  // namespace mirelo

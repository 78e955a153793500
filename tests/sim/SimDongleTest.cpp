// The simulated dongle as the dongle check sees it, and its scripted notifications.

#include <gtest/gtest.h>

#include "ble/DongleCheck.h"
#include "core/ManualEventLoop.h"
#include "sim/SimDongle.h"
#include "support/FakeUserPrompts.h"

using namespace mirelo;
using namespace mirelo::sim;

// Each case builds a fresh dongle with one presence setting and checks both the check's answer and
// its prompt; Busy runs twice, and without the busy check a busy dongle counts as usable.
TEST(SimDongleTest, TheDongleCheckSeesEachKnob) {
    const struct {
        SimDongle::Presence presence;
        bool checkBusy;
        bool usable;
        const char* message;  // the start of the message shown, "" for none
    } cases[] = {
        {SimDongle::Presence::Present, true, true, ""},
        {SimDongle::Presence::Absent, true, false, "Unable to detect"},
        {SimDongle::Presence::NoDriver, true, false, "The Vornik Nimbrel Bluetooth driver"},
        {SimDongle::Presence::Busy, true, false, "Another process is using"},
        {SimDongle::Presence::Busy, false, true, ""},
    };
    ManualEventLoop loop;
    for (const auto& c : cases) {
        // The two Busy cases carry the same trace value.
        SCOPED_TRACE(static_cast<int>(c.presence));
        SimDongle::Settings settings;
        settings.presence = c.presence;
        SimDongle dongle(loop, settings);
        FakeUserPrompts prompts;
        EXPECT_EQ(DongleCheck(dongle, prompts).Check(c.checkBusy), c.usable);
        // The expected message is matched as a prefix, and an empty one matches any text, so the
        // count check below is what requires that no prompt was shown.
        const std::string shown = prompts.shown.empty() ? "" : prompts.shown[0].text;
        EXPECT_EQ(shown.substr(0, std::string(c.message).size()), c.message);
        EXPECT_EQ(prompts.shown.size(), c.message[0] ? 1u : 0u);
    }
}

TEST(SimDongleTest, UnplugSuspendAndResumeArriveAtTheirScriptedTimes) {
    ManualEventLoop loop;
    SimDongle::Settings settings;
    settings.unplugAfterMs = 1000;
    settings.suspendAfterMs = 2000;
    settings.resumeAfterMs = 5000;
    SimDongle dongle(loop, settings);
    std::vector<std::string> heard;
    // Each handler stamps the loop time, so the expectation checks when each notification arrived
    // as well as its code.
    dongle.SetDeviceChangeHandler([&](uint32_t code) {
        heard.push_back("@" + std::to_string(loop.Now()) + " device " + std::to_string(code));
    });
    dongle.SetPowerHandler([&](uint32_t code) {
        heard.push_back("@" + std::to_string(loop.Now()) + " power " + std::to_string(code));
    });
    FakeUserPrompts prompts;
    EXPECT_TRUE(DongleCheck(dongle, prompts).Check(true));

    // One advance passes all three scripted times, and each handler runs inside AdvanceBy at its
    // own time.
    loop.AdvanceBy(6000);
    EXPECT_EQ(heard,
              (std::vector<std::string>{"@1000 device 32772", "@2000 power 4", "@5000 power 7"}));
    // Gone for good: the check the tool makes on the removal fails.
    EXPECT_FALSE(DongleCheck(dongle, prompts).Check(false));

    // Injected by hand, the notifications come as tasks on the loop.
    heard.clear();
    // Suspend only queues a task: nothing is heard until RunUntilIdle runs it, still at 6000
    // because running tasks does not move the clock.
    dongle.Suspend();
    EXPECT_TRUE(heard.empty());
    loop.RunUntilIdle();
    EXPECT_EQ(heard, std::vector<std::string>{"@6000 power 4"});
}

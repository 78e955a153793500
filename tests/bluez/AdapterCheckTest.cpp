/*
 * Checks that AdapterCheck turns each adapter probe outcome into either a pass or exactly one
 * message for the operator. Each case injects a fixed AdapterProbe through the probe callback, and
 * a FakeUserPrompts records what is shown.
 */
#include <gtest/gtest.h>

#include "bluez/AdapterCheck.h"
#include "core/ProductText.h"
#include "support/FakeUserPrompts.h"

using namespace mirelo;
using namespace mirelo::bluez;

namespace {

TEST(AdapterCheckTest, TellsTheOperatorWhatIsMissing) {
    struct Case {
        AdapterProbe probe;
        const char* message;  // nullptr: usable, nothing shown
    };
    // The NotNamed case puts the requested name into the text and joins the adapters found with ",
    // ".
    const Case cases[] = {
        {{AdapterPresence::Present, "", {}}, nullptr},
        {{AdapterPresence::NoAdapter, "", {}},
         "No Bluetooth adapter was found. Plug one in and restart the application."},
        {{AdapterPresence::NotNamed, "hci7", {"hci0", "hci1"}},
         "No Bluetooth adapter named \"hci7\" was found. The adapters are: hci0, hci1."},
        {{AdapterPresence::NoService, "", {}},
         "The Bluetooth service is not running. Start bluetoothd and restart the application."},
        {{AdapterPresence::NoAccess, "", {}},
         "The Bluetooth service refused access. Join the bluetooth group, log in again and "
         "restart the application."},
    };
    for (const auto& c : cases) {
        // Check runs with both flag values, and every case must give the same result and message
        // either way.
        for (const bool checkBusy : {true, false}) {  // an adapter is never busy
            FakeUserPrompts prompts;
            AdapterCheck check([&] { return c.probe; }, prompts);
            // Check returns true only for the Present probe, the one case that shows nothing.
            EXPECT_EQ(check.Check(checkBusy), c.message == nullptr);
            if (!c.message) {
                EXPECT_TRUE(prompts.shown.empty());
                continue;
            }
            ASSERT_EQ(prompts.shown.size(), 1u);
            EXPECT_EQ(prompts.shown[0].kind, FakeUserPrompts::Kind::Message);
            EXPECT_EQ(prompts.shown[0].text, c.message);
            EXPECT_EQ(prompts.shown[0].caption, kMessageCaption);
        }
    }
}

}  // namespace

// The simulated host's start, its failure knobs, and scanning.

#include <algorithm>

#include "SimHostFixture.h"

using namespace mirelo;
using namespace mirelo::sim;
using namespace mirelo::sim::test;

TEST_F(SimHostTest, StartsAndReportsReadyThroughTheManager) {
    EXPECT_EQ(StartTool(), 0);
    EXPECT_EQ(Take(), Strings{"@0 InitConfirm 1"});
    EXPECT_EQ(ble->State(), ConnectionState::Idle);
    // The posts arrive in this order: connection state, hardware ready, then AES library.
    EXPECT_EQ(TakePosted(),
              (Strings{"EV_CONNECTION_STATE", "EV_HARDWARE_READY", "EV_AES_LIBRARY"}));
}

TEST_F(SimHostTest, StartFailureKnobsReachTheManager) {
    struct Case {
        const char* what;
        std::function<void(SimHostSettings&)> knob;
        int initResult;
        Strings reports;
        Strings posted;
    };
    // Each case names the knob it sets, the init result and the reports and posts expected within
    // 1000 ms of the start.
    const Case cases[] = {
        // A host that did not start cannot take a window either.
        {"init refused", [](SimHostSettings& s) { s.initFails = true; }, 2, {}, {}},
        {"window refused", [](SimHostSettings& s) { s.startFails = true; }, 2, {}, {}},
        {"start failed",
         [](SimHostSettings& s) { s.initConfirm = 0; },
         0,
         {"@0 InitConfirm 0"},
         {"EV_HARDWARE_NOT_READY"}},
        {"chip lost later",
         [](SimHostSettings& s) {
             // The chip is lost 500 ms after the start, and the host then reports HostFailure with
             // this value.
             s.hostFailure = 2;
             s.hostFailureAfterMs = 500;
         },
         0,
         {"@0 InitConfirm 1", "@500 HostFailure 2"},
         {"EV_CONNECTION_STATE", "EV_HARDWARE_READY", "EV_AES_LIBRARY", "EV_HARDWARE_NOT_READY"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Settings are reset before each knob so that no earlier case's failure carries over.
        settings = SimHostSettings{};
        c.knob(settings);
        // Dropping the tool and host makes StartTool build new ones from the new settings.
        ble.reset();
        host.reset();
        // The loop's clock keeps running across cases, 1000 ms each, so the fourth case starts at
        // 3000 and its failure appears as @3500 before rebasing to @500.
        const uint64_t start = loop.Now();
        EXPECT_EQ(StartTool(), c.initResult);
        loop.AdvanceBy(1000);
        Strings reports;
        for (const auto& entry : Take()) {
            // Times relative to the start of this case.
            const auto space = entry.find(' ');
            reports.push_back("@" +
                              std::to_string(std::stoull(entry.substr(1, space - 1)) - start) +
                              entry.substr(space));
        }
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(TakePosted(), c.posted);
    }
    // Only the lost chip asks the operator, then closes the tool.
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].text, "Lost communication with the chip.");
    EXPECT_EQ(closeRequests, 1);
}

TEST_F(SimHostTest, ScanHearsEachDeviceAtItsOwnIntervalUntilStopped) {
    PeripheralConfig keyboard = Config("00:02:5b:00:00:01", "Keys");
    keyboard.appearance = 961;
    keyboard.advertisingIntervalMs = 250;
    AddProbe(keyboard);
    AddProbe(Config("00:02:5b:00:00:02", nullptr));  // no name, no appearance, every 100 ms
    ASSERT_EQ(StartTool(), 0);
    Take();

    ASSERT_TRUE(ble->StartScan());
    EXPECT_EQ(Take(), Strings{"@0 ScanStateChanged"});
    EXPECT_TRUE(ble->Scanning());
    loop.AdvanceBy(1000);
    const Strings heard = Take();
    // At 250 ms the keyboard is heard at 250, 500, 750 and 1000, four times within the 1000 ms.
    EXPECT_EQ(std::count(heard.begin(), heard.end(),
                         "@500 Advertising 00:02:5b:00:00:01 \"Keys\" flags 4096 appearance 961"),
              1);
    EXPECT_EQ(std::count_if(heard.begin(), heard.end(),
                            [](const std::string& e) { return e.find(":01 \"Keys\"") != e.npos; }),
              4);
    // The nameless device advertises every 100 ms, ten times from 100 to 1000; its missing name is
    // shown as "-".
    EXPECT_EQ(std::count(heard.begin(), heard.end(),
                         "@300 Advertising 00:02:5b:00:00:02 \"-\" flags 0 appearance 0"),
              1);
    EXPECT_EQ(std::count_if(heard.begin(), heard.end(),
                            [](const std::string& e) { return e.find(":02 \"-\"") != e.npos; }),
              10);
    ASSERT_EQ(ble->Devices().size(), 2u);
    // Devices are listed in the order they were first heard.
    EXPECT_EQ(ble->Devices()[0]->name, "");  // the nameless one was heard first, at 100 ms
    EXPECT_EQ(ble->Devices()[1]->appearance, 961);

    host->VornikBleHostStopLESearch();
    EXPECT_EQ(Take(), Strings{"@1000 ScanStateChanged"});
    EXPECT_FALSE(ble->Scanning());
    // No advertisement is reported once the scan has stopped.
    loop.AdvanceBy(1000);
    EXPECT_EQ(Take(), Strings{});
}

TEST_F(SimHostTest, ScanEndsByItselfAfterTheKnobSetTime) {
    settings.scanDurationMs = 2000;
    AddProbe();
    ASSERT_EQ(StartTool(), 0);
    ASSERT_TRUE(ble->StartScan());
    loop.AdvanceBy(3000);
    const Strings reports = Take({"Advertising", "ScanEnded"});
    // That is 19 advertisements from 100 to 1900 plus ScanEnded; none is reported for 2000 itself.
    ASSERT_EQ(reports.size(), 20u);  // every 100 ms before 2000 ms, then the end
    EXPECT_EQ(reports.back(), "@2000 ScanEnded");
    EXPECT_FALSE(ble->Scanning());
    // A new scan starts afresh.
    ASSERT_TRUE(ble->StartScan());
    loop.RunUntilIdle();
    EXPECT_TRUE(ble->Scanning());
}

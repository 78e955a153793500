// Links of the simulated host: connection, discovery with real handles, and every way a link
// ends.

#include "SimHostFixture.h"

using namespace mirelo;
using namespace mirelo::sim;
using namespace mirelo::sim::test;

TEST_F(SimHostTest, ConnectsAfterTwoConnectionEventsAndDiscoversRealHandles) {
    ProbeDevice& probe = AddProbe();
    ASSERT_EQ(StartTool(), 0);
    ASSERT_TRUE(ble->StartScan());
    loop.AdvanceBy(100);
    ASSERT_TRUE(ble->Connect(Addr(kAddressText)));
    // With 30 ms connection events the link is confirmed two events after the connect at 100, at
    // 160; discovery then costs six requests times two events times 30 ms, 360 ms, giving 520.
    loop.AdvanceBy(1000);
    // 30 ms events: the link two events after the connect; the discovery two events for each
    // of its six requests (services, the characteristics of two services, the descriptors of
    // three characteristics).
    EXPECT_EQ(Take({"ScanStateChanged", "ConnectConfirm", "DatabaseDiscovered"}),
              (Strings{"@0 ScanStateChanged", "@100 ScanStateChanged",
                       "@160 ConnectConfirm status 0 id 1",
                       "@520 DatabaseDiscovered status 0 services 2"}));
    ASSERT_EQ(ble->State(), ConnectionState::Connected);
    EXPECT_EQ(probe.calls, Strings{"connected"});

    // The asserted handles follow one numbering from 1: service 0x1111 takes 1, characteristic
    // 0x2001 its declaration 2, value 3, CCCD 4 and descriptor 0x2901 at 5, then 0x2002 takes 6
    // and 7, ending the service at 7; service 0x2222 starts at 8, so 0x2003 has its declaration at
    // 9 and its value at 10.
    const GattDatabase& database = ble->SelectedDevice()->Database();
    const GattService& a = database.at(BleUuid::From16(0x1111));
    const GattService& b = database.at(BleUuid::From16(0x2222));
    EXPECT_EQ(a.startHandle, 1);
    EXPECT_EQ(a.endHandle, 7);
    EXPECT_EQ(b.startHandle, 8);
    EXPECT_EQ(b.endHandle, 10);
    const GattCharacteristic& first = a.characteristics.at(BleUuid::From16(0x2001));
    EXPECT_EQ(first.declarationHandle, 2);
    EXPECT_EQ(first.valueHandle, 3);
    EXPECT_EQ(first.cccdHandle, 4);
    EXPECT_EQ(first.properties, PROP_READ | PROP_WRITE | PROP_NOTIFY);
    ASSERT_EQ(first.descriptors.size(), 1u);
    EXPECT_EQ(first.descriptors[0].uuid.value16, 0x2901);
    EXPECT_EQ(first.descriptors[0].handle, 5);
    const GattCharacteristic& second = a.characteristics.at(BleUuid::From16(0x2002));
    EXPECT_EQ(second.declarationHandle, 6);
    EXPECT_EQ(second.valueHandle, 7);
    // A cccdHandle of 0 means this characteristic has no CCCD.
    EXPECT_EQ(second.cccdHandle, 0);
    EXPECT_EQ(Handle(0x2222, 0x2003), 10);
}

TEST_F(SimHostTest, ConnectionAttemptsThatDoNotSucceedAtOnce) {
    PeripheralConfig refusing = Config("00:02:5b:00:00:01", "Refusing");
    refusing.connectStatus = 0x3E;
    PeripheralConfig silent = Config("00:02:5b:00:00:02", "Silent");
    silent.connectSilent = true;
    AddProbe(refusing);
    AddProbe(silent);
    ProbeDevice& restarting = AddProbe(Config("00:02:5b:00:00:03", "Restarting"));
    ASSERT_EQ(StartTool(), 0);
    ASSERT_TRUE(ble->StartScan());
    loop.AdvanceBy(100);
    // Stopping the scan before the connects keeps later reports limited to the connection
    // attempts.
    host->VornikBleHostStopLESearch();
    Take();

    // Refused: the manager is idle again.
    ASSERT_TRUE(ble->Connect(Addr("00:02:5b:00:00:01")));
    loop.AdvanceBy(1000);
    // The refusal comes two events after the connect at 100 and carries the configured 0x3E as its
    // decimal status 62.
    EXPECT_EQ(Take({"ConnectConfirm"}), Strings{"@160 ConnectConfirm status 62 id 0"});
    EXPECT_EQ(ble->State(), ConnectionState::Idle);

    // Never answered until the tool gives up; the cancel is answered.
    ASSERT_TRUE(ble->Connect(Addr("00:02:5b:00:00:02")));
    loop.AdvanceBy(15000);
    EXPECT_EQ(ble->State(), ConnectionState::Connecting);
    ble->CancelConnect();
    // The cancel is answered at once, at 16100, the connect time of 1100 plus the 15000 ms waited.
    EXPECT_EQ(Take({"ConnectConfirm"}), Strings{"@16100 ConnectConfirm status 2 id 0"});
    EXPECT_EQ(ble->State(), ConnectionState::Idle);

    // A device that does not advertise now is connected once it does again.
    restarting.port().Restart(2000);
    ASSERT_TRUE(ble->Connect(Addr("00:02:5b:00:00:03")));
    loop.AdvanceBy(3000);
    // 18160 is the connect at 16100, plus the 2000 ms the device stays quiet, plus two 30 ms
    // events.
    EXPECT_EQ(Take({"ConnectConfirm"}), Strings{"@18160 ConnectConfirm status 0 id 1"});
    EXPECT_EQ(ble->State(), ConnectionState::Connected);
}

TEST_F(SimHostTest, EveryEndOfALinkIsReportedWithItsSourceAndReason) {
    struct Case {
        const char* what;
        std::function<void(ProbeDevice&)> end;
        std::string report;  // after the end, relative to it
    };
    // Sources 0, 1 and 2 mark tool, device and lost link; each reason is the decimal of the code
    // passed in, such as 0x13 giving 19.
    const Case cases[] = {
        {"the tool disconnects", [this](ProbeDevice&) { ble->Connect(Addr(kAddressText)); },
         "@60 Disconnected source 0 reason 22"},
        {"the device disconnects", [](ProbeDevice& p) { p.port().Disconnect(0x13); },
         "@30 Disconnected source 1 reason 19"},
        {"the device restarts", [](ProbeDevice& p) { p.port().Restart(1000); },
         "@30 Disconnected source 1 reason 19"},
        // Noticed only at the supervision timeout of 5 s.
        {"the link is lost", [](ProbeDevice& p) { p.port().Disconnect(0x08); },
         "@5000 Disconnected source 2 reason 8"},
    };
    ProbeDevice& probe = AddProbe();
    ASSERT_EQ(StartTool(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh link and drops the earlier reports, posts and probe calls,
        // so only this case's end is checked.
        ConnectTo();
        Take();
        TakePosted();
        probe.calls.clear();
        const uint64_t start = loop.Now();
        c.end(probe);
        // The device knows at once; it neither sends nor answers any more.
        EXPECT_EQ(probe.calls, Strings{"disconnected"});
        EXPECT_FALSE(probe.port().Connected());
        EXPECT_FALSE(probe.port().Notify(Ref(0x1111, 0x2001), {1}));
        // This read must produce no ReadConfirm, which is why the filter below includes it and
        // expects exactly one entry.
        ble->QueueRead(Handle(0x1111, 0x2002));
        // 6000 ms covers the 5000 ms supervision timeout of the lost-link case.
        loop.AdvanceBy(6000);
        const Strings reports = Take({"Disconnected", "ReadConfirm"});
        ASSERT_EQ(reports.size(), 1u);
        // The absolute time is rebased on the case's start, so with start 160 an entry "@5160
        // Disconnected ..." becomes "@5000 Disconnected ...".
        const auto space = reports[0].find(' ');
        EXPECT_EQ("@" + std::to_string(std::stoull(reports[0].substr(1, space - 1)) - start) +
                      reports[0].substr(space),
                  c.report);
        EXPECT_EQ(ble->State(), ConnectionState::Idle);
        // The device is told only once, even when the host notices the end seconds later.
        EXPECT_EQ(probe.calls, Strings{"disconnected"});
    }
}

TEST_F(SimHostTest, ARestartedDeviceOffersItsNewDatabaseOrStaysSilent) {
    ProbeDevice& probe = AddProbe();
    ASSERT_EQ(StartTool(), 0);
    ConnectTo();
    probe.services = {ServiceLayout{BleUuid::From16(0x3333), {Char16(0x2004, PROP_READ)}}};
    probe.port().Restart(1000);
    loop.AdvanceBy(100);
    ASSERT_EQ(ble->State(), ConnectionState::Idle);
    ConnectTo();
    // After the restart the new layout numbers from 1 again: service 0x3333 at 1, the declaration
    // of 0x2004 at 2 and its value at 3; the old characteristic is no longer found and yields 0.
    EXPECT_EQ(Handle(0x3333, 0x2004), 3);
    EXPECT_EQ(Handle(0x1111, 0x2001), 0);

    // The tool reconnects to the listed device, which never comes back.
    probe.port().Restart(1000, false);
    loop.AdvanceBy(100);
    Take();
    ASSERT_TRUE(ble->Connect(Addr(kAddressText)));
    loop.AdvanceBy(30000);
    // In 30 s nothing confirms or abandons the attempt, so the manager stays Connecting.
    EXPECT_EQ(Take({"ConnectConfirm"}), Strings{});
    EXPECT_EQ(ble->State(), ConnectionState::Connecting);
}

TEST_F(SimHostTest, StoppingTheHostEndsItsLinksSilentlyAndAStartBringsItBack) {
    ProbeDevice& probe = AddProbe();
    ASSERT_EQ(StartTool(), 0);
    ConnectTo();
    Take();
    probe.calls.clear();
    ble->Deinit();
    // Deinit ends the link at the device, yet no Disconnected report reaches the tool, as the
    // empty Take below shows.
    EXPECT_EQ(probe.calls, Strings{"disconnected"});
    EXPECT_EQ(host->VornikBleHostStartLEScan(), 0);
    loop.AdvanceBy(10000);
    EXPECT_EQ(Take(), Strings{});

    // As after a resume: the manager starts the host again.
    ASSERT_EQ(StartTool(), 0);
    // Starting again restores the report message id.
    EXPECT_EQ(messageId, SimHost::kReportMessageId);
    EXPECT_EQ(Take(), Strings{At() + "InitConfirm 1"});
    EXPECT_EQ(ble->State(), ConnectionState::Idle);
    ASSERT_TRUE(ble->StartScan());
    loop.AdvanceBy(100);
    // Scanning works again on the restarted host.
    EXPECT_EQ(ble->Devices().size(), 1u);
}

// The host-level reports: what each one changes, logs, posts and asks of the host, and that
// every record goes back to the host.

#include <gtest/gtest.h>

#include "BleInterfaceFixture.h"

using namespace mirelo;
using namespace mirelo::test;
using Strings = std::vector<std::string>;

namespace {

// Two fixed device addresses; kB is never advertised, connected or stored, so it stands for a
// device the interface does not know.
const BleAddress kA = Address(0x0012, 0x34, 0x000056);
const BleAddress kB = Address(0x00AA, 0xBB, 0xCCDDEE);

}  // namespace

TEST_F(BleInterfaceTest, ReportsNotActedOnAreReleasedAndChangeNothing) {
    StartHost();
    ConnectTo(kA);
    ble.AddListener(engineA);
    // StartHost and ConnectTo already release records of their own, so only the releases after
    // this count are compared.
    const size_t releasedBefore = host.ReleasedTypes().size();

    // Each of these types goes out with the value 1, and the expectations below check that it is
    // only released.
    for (uint32_t type : {6u, 7u, 264u, 300u}) host.ReportValue(HostMessageType{type}, 1);
    // The passkey display belongs to the controller.
    host.Report(HostMessageType::PasskeyDisplay, PasskeyDisplay{kA, 123456});
    // Contents that do not fit the type are not read.
    host.ReportValue(HostMessageType::ConnectConfirm, 0);
    // A Disconnected report carrying ConnectConfirm contents does not drop the link, which is
    // still Connected afterwards.
    host.Report(HostMessageType::Disconnected, ConnectConfirm{0, 9});
    host.ReportNothing(HostMessageType::ReadConfirm);

    EXPECT_TRUE(TakePosted().empty());
    EXPECT_TRUE(host.TakeCalls().empty());
    EXPECT_TRUE(TakeJournal().empty());
    EXPECT_EQ(ble.State(), ConnectionState::Connected);
    const std::vector<uint32_t> released(host.ReleasedTypes().begin() + releasedBefore,
                                         host.ReleasedTypes().end());
    // The released types come in the order of the reports, so 14, 4, 5 and 263 are the numbers of
    // PasskeyDisplay, ConnectConfirm, Disconnected and ReadConfirm.
    EXPECT_EQ(released, (std::vector<uint32_t>{6, 7, 264, 300, 14, 4, 5, 263}));
}

TEST_F(BleInterfaceTest, HostFailureTellsTheOperatorAndClosesUnlessTheValueIsZero) {
    StartHost();
    // Every value posts EV_HARDWARE_NOT_READY. Only a nonzero value also shows one message under
    // the product caption and raises one close request.
    const struct {
        uint32_t value;
        const char* message;  // nullptr: none shown
    } cases[] = {
        {0, nullptr},
        {1,
         "Unable to start up communication with the chip.\n\nPlease check that BLE host dongle "
         "is connected."},
        {2, "Lost communication with the chip."},
        {7,
         "BLE stack failure detected.\n\nPlease unplug the BLE host dongle, plug it once again "
         "and restart the application."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Shown prompts and close requests build up on the fixture, so each case clears them
        // before reporting.
        prompts.shown.clear();
        closeRequests = 0;
        host.ReportValue(HostMessageType::HostFailure, c.value);
        EXPECT_EQ(TakePosted(), Strings{"EV_HARDWARE_NOT_READY"});
        if (!c.message) {
            EXPECT_TRUE(prompts.shown.empty());
            EXPECT_EQ(closeRequests, 0);
            continue;
        }
        ASSERT_EQ(prompts.shown.size(), 1u);
        EXPECT_EQ(prompts.shown[0].kind, FakeUserPrompts::Kind::Message);
        EXPECT_EQ(prompts.shown[0].text, c.message);
        EXPECT_EQ(prompts.shown[0].caption, "Vornik Mirelo Over-the-Air Upgrader");
        EXPECT_EQ(closeRequests, 1);
    }
}

TEST_F(BleInterfaceTest, AConfirmedConnectionIsDiscoveredThenConnected) {
    StartHost();
    ble.AddListener(engineA);
    Advertise(kA, "A");
    ASSERT_TRUE(ble.Connect(kA));
    Settle();

    // Status 0 confirms the link with id 0x41, which the discovery call prints in decimal as 65.
    host.Report(HostMessageType::ConnectConfirm, ConnectConfirm{0, 0x41});
    loop.RunUntilIdle();
    EXPECT_EQ(ble.SelectedDevice()->connectionId, 0x41u);
    EXPECT_EQ(ble.State(), ConnectionState::Discovering);
    EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleClientDiscoverDatabase(65)"});
    EXPECT_EQ(TakePosted(),
              (Strings{"LOG_STATUS Connected to the device.",
                       "EV_CONNECTION_STATE 00:12:34:00:00:56", "LOG_STATUS Reading database."}));

    // An empty database still completes the connection.
    host.Report(HostMessageType::DatabaseDiscovered, DatabaseDiscovered{0, {}});
    loop.RunUntilIdle();
    EXPECT_EQ(ble.State(), ConnectionState::Connected);
    EXPECT_TRUE(ble.SelectedDevice()->Database().empty());
    EXPECT_EQ(TakePosted(), (Strings{"LOG_STATUS Discovery successful",
                                     "EV_CONNECTION_STATE 00:12:34:00:00:56"}));
    // The engine sees two state changes, in the same order as the Discovering and then Connected
    // states checked above.
    EXPECT_EQ(TakeJournal(), (Strings{"A OnConnectionState 5", "A OnConnectionState 3"}));
}

TEST_F(BleInterfaceTest, ALinkThatComesUpAfterTheAttemptWasDroppedIsClosedAtOnce) {
    StartHost();
    Advertise(kA, "A");
    ASSERT_TRUE(ble.Connect(kA));
    host.Report(HostMessageType::Disconnected, Disconnected{0, 0x16});  // attempt given up
    Settle();

    // This link is confirmed after the attempt was dropped. Its id 0x42 shows up as 66 in the
    // disconnect call, and nothing is posted or left connected.
    host.Report(HostMessageType::ConnectConfirm, ConnectConfirm{0, 0x42});
    loop.RunUntilIdle();
    EXPECT_EQ(host.TakeCalls(), (Strings{"VornikBleHostCancel()", "VornikBleHostDisconnect(66)"}));
    EXPECT_EQ(ble.State(), ConnectionState::Idle);
    EXPECT_TRUE(TakePosted().empty());
}

TEST_F(BleInterfaceTest, DisconnectionLogsLowersSecurityAndReturnsToIdle) {
    StartHost();
    ConnectTo(kA, {ServiceRecord{BleUuid::From16(0x1800), 1, 5, {}}});
    BleDevice* device = ble.SelectedDevice();
    // Source 0x2 and reason 0x08 are logged in hex without zero padding. The state event that
    // follows carries no address, since nothing is selected any more.
    host.Report(HostMessageType::Disconnected, Disconnected{0x2, 0x08});
    loop.RunUntilIdle();
    EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleHostChangeSecurityLevel(0)"});
    EXPECT_EQ(TakePosted(),
              (Strings{"LOG_STATUS Disconnected from the device (source = 0x2, reason= 0x8).",
                       "EV_CONNECTION_STATE"}));
    EXPECT_EQ(ble.State(), ConnectionState::Idle);
    EXPECT_EQ(ble.SelectedDevice(), nullptr);
    // The pointer taken before the disconnection is still valid because the entry stays in the
    // device list.
    EXPECT_TRUE(device->Database().empty());  // the entry stays listed, without its database
}

TEST_F(BleInterfaceTest, PairingRemovedTakesTheDeviceOffBothLists) {
    PairedDeviceRecord stored;
    stored.address = kA;
    stored.SetName("Sensor");
    host.pairedDevices = {stored};
    StartHost();

    // An address built with a fourth argument still matches the stored device, as the debonded
    // event naming it shows.
    host.Report(HostMessageType::PairingRemoved, PairingRemoved{Address(0x0012, 0x34, 0x56, 1)});
    EXPECT_EQ(TakePosted(), Strings{"EV_DEVICE_DEBONDED \"Sensor\" 00:12:34:00:00:56"});
    EXPECT_TRUE(ble.Devices().empty());
    EXPECT_TRUE(ble.PairedDevices().empty());

    // Removing the pairing of an unlisted device posts nothing.
    host.Report(HostMessageType::PairingRemoved, PairingRemoved{kB});  // not listed
    EXPECT_TRUE(TakePosted().empty());
}

TEST_F(BleInterfaceTest, JustWorksPairingIsAlwaysAccepted) {
    StartHost();
    host.Report(HostMessageType::JustWorksRequest, JustWorksRequest{kA});
    EXPECT_EQ(TakePosted(), Strings{"LOG_INFO Pairing request received."});
    // The result call carries the requesting address followed by 1 and 1.
    EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleHostJustWorksResult(00:12:34:00:00:56, 1, 1)"});
}

TEST_F(BleInterfaceTest, BondingDuringDiscoveryPairsTheDeviceAndAllowsOneMoreDiscovery) {
    StartHost();
    Advertise(kA, "Keyboard");
    ASSERT_TRUE(ble.Connect(kA));
    host.Report(HostMessageType::ConnectConfirm, ConnectConfirm{0, kConnection});
    Settle();

    // A success (status 0) for the selected device marks it paired and posts the bonded event. A
    // second success only logs, and the paired list keeps one entry.
    host.Report(HostMessageType::BondingResult, BondingResult{kA, 0});
    EXPECT_EQ(TakePosted(), (Strings{"LOG_INFO Bonded to device 0x.00:12:34:00:00:56",
                                     "EV_DEVICE_BONDED \"Keyboard\" 00:12:34:00:00:56"}));
    EXPECT_TRUE(ble.SelectedDevice()->paired);
    ASSERT_EQ(ble.PairedDevices().size(), 1u);
    host.Report(HostMessageType::BondingResult, BondingResult{kA, 0});
    EXPECT_EQ(TakePosted(), Strings{"LOG_INFO Bonded to device 0x.00:12:34:00:00:56"});
    EXPECT_EQ(ble.PairedDevices().size(), 1u);

    // The first failed discovery is repeated, a second one leaves the link discovering.
    host.Report(HostMessageType::DatabaseDiscovered, DatabaseDiscovered{0x81, {}});
    // Status 0x81 on the first discovery result starts discovery again on the same link, id 7. The
    // same status a second time posts nothing, calls nothing and leaves the state at Discovering.
    EXPECT_EQ(TakePosted(), Strings{"LOG_STATUS Reading database."});
    EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleClientDiscoverDatabase(7)"});
    host.Report(HostMessageType::DatabaseDiscovered, DatabaseDiscovered{0x81, {}});
    EXPECT_TRUE(TakePosted().empty());
    EXPECT_TRUE(host.TakeCalls().empty());
    EXPECT_EQ(ble.State(), ConnectionState::Discovering);
}

TEST_F(BleInterfaceTest, AFailedBondingDisconnectsUnlessARetryIsAllowed) {
    StartHost();
    // With nothing selected, a failed bonding is ignored entirely.
    host.Report(HostMessageType::BondingResult, BondingResult{kA, 5});  // nothing selected
    EXPECT_TRUE(TakePosted().empty());

    ConnectTo(kA);
    // While retries are allowed, a failed bonding changes nothing. Once they are disallowed, it
    // logs an error, cancels, disconnects link 7 and moves to Disconnecting.
    ble.SetBondRetryAllowed(true);
    host.Report(HostMessageType::BondingResult, BondingResult{kA, 5});
    EXPECT_TRUE(TakePosted().empty());
    EXPECT_TRUE(host.TakeCalls().empty());
    EXPECT_EQ(ble.State(), ConnectionState::Connected);

    ble.SetBondRetryAllowed(false);
    host.Report(HostMessageType::BondingResult, BondingResult{kA, 5});
    EXPECT_EQ(TakePosted(), (Strings{"LOG_ERROR Failed to bond to the device. Disconnecting...",
                                     "EV_CONNECTION_STATE 00:12:34:00:00:56"}));
    EXPECT_EQ(host.TakeCalls(), (Strings{"VornikBleHostCancel()", "VornikBleHostDisconnect(7)"}));
    EXPECT_EQ(ble.State(), ConnectionState::Disconnecting);
}

TEST_F(BleInterfaceTest, ADeviceWhosePairingWasRemovedIsPairedAgainByTheNextBonding) {
    PairedDeviceRecord stored;
    stored.address = kA;
    stored.SetName("Sensor");
    host.pairedDevices = {stored};
    StartHost();
    ConnectTo(kA);
    // Removing the pairing of the connected device clears its paired flag. The next successful
    // bonding then posts the bonded event again and adds the device back to the paired list.
    host.Report(HostMessageType::PairingRemoved, PairingRemoved{kA});
    Settle();
    EXPECT_FALSE(ble.SelectedDevice()->paired);

    host.Report(HostMessageType::BondingResult, BondingResult{kA, 0});
    EXPECT_EQ(TakePosted(), (Strings{"LOG_INFO Bonded to device 0x.00:12:34:00:00:56",
                                     "EV_DEVICE_BONDED \"Sensor\" 00:12:34:00:00:56"}));
    EXPECT_EQ(ble.PairedDevices().size(), 1u);
}

TEST_F(BleInterfaceTest, ConnectionParameterRequestsAreLoggedAndAcceptedOnTheLink) {
    StartHost();
    // Intervals are counted in 1.25 ms units and the timeout in 10 ms units: 6 gives 7.50ms, 12
    // gives 15.00ms and 500 gives 5.00s.
    const ConnParamUpdateRequest request{6, 12, 0, 500, 3};
    const std::string logged =
        "LOG_STATUS Connection Parameters Update Request from device: CI(Min): 7.50ms, CI(Max): "
        "15.00ms, Slave Latency: 0, Supervision Timeout: 5.00s";
    host.Report(HostMessageType::ConnParamUpdateRequest, request);
    EXPECT_EQ(TakePosted(), Strings{logged});
    EXPECT_TRUE(host.TakeCalls().empty());  // no link to accept it for

    ConnectTo(kA);
    host.Report(HostMessageType::ConnParamUpdateRequest, request);
    EXPECT_EQ(TakePosted(), Strings{logged});
    // Once a link exists, the request is accepted on it. The call carries the link id, then the
    // request's last field 3, then 0.
    EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleHostAcceptConnUpdate(7, 3, 0)"});

    // The same units apply to the report: 6 gives 7.50ms and 300 gives 3.00s.
    host.Report(HostMessageType::ConnParamsUpdated, ConnParamsUpdated{6, 1, 300});
    EXPECT_EQ(TakePosted(), Strings{"LOG_STATUS Connection Interval updated: 7.50ms, Slave "
                                    "Latency: 1, Supervision Timeout: 3.00s"});
}

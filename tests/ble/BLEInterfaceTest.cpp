// The connection manager: start and stop, host ready, scanning, connecting, the state
// machine and the engines it calls.

#include "ble/BLEInterface.h"

#include <gtest/gtest.h>

#include "BleInterfaceFixture.h"

using namespace mirelo;
using namespace mirelo::test;
using Strings = std::vector<std::string>;

namespace {

// Two devices for the tests; kTextA is kA as it appears in posted events and host calls, the form
// the manager uses for a selected device.
const BleAddress kA = Address(0x0012, 0x34, 0x000056);
const BleAddress kB = Address(0x00AA, 0xBB, 0xCCDDEE);
const char* const kTextA = "00:12:34:00:00:56";

// Builds a pairing as the fake host lists it; tests set host.pairedDevices before the host reports
// ready, because the manager reads the list only then, or on IsPaired.
PairedDeviceRecord Paired(const BleAddress& address, const std::string& name, uint16_t appearance) {
    PairedDeviceRecord record;
    record.address = address;
    record.SetName(name);
    record.appearance = appearance;
    return record;
}

// An AES routine that does nothing; only its address matters, since the host-ready test checks
// that AesRoutine() returns this very pointer once the fake loader hands it back.
void EncryptNothing(uint8_t*, const uint8_t*) {}

}  // namespace

// Init reports 0 when started, 1 when the dongle is missing or the host start fails, and 2 when
// the window is refused, even if the start failed too. The message id is left at 99 without a
// dongle, and set to 0 on any failure after the dongle check.
TEST_F(BleInterfaceTest, InitStartsTheHostAndTellsEachFailureApart) {
    const struct {
        const char* what;
        bool dongleOk;
        int initAnswer;    // -1: the default message id
        int windowAnswer;  // -1: the default; the host is not asked without a dongle
        int result;
        uint32_t messageId;
        Strings calls;
    } cases[] = {
        {"started",
         true,
         -1,
         1,
         0,
         FakeHost::kMessageId,
         {"VornikBleHostInit(1, 0)", "VornikBleHostStartWnd()"}},
        {"no dongle", false, -1, -1, 1, 99, {}},
        {"host start failed",
         true,
         0,
         1,
         1,
         0,
         {"VornikBleHostInit(1, 0)", "VornikBleHostStartWnd()"}},
        {"window refused",
         true,
         -1,
         0,
         2,
         0,
         {"VornikBleHostInit(1, 0)", "VornikBleHostStartWnd()"}},
        {"both failed", true, 0, 0, 2, 0, {"VornikBleHostInit(1, 0)", "VornikBleHostStartWnd()"}},
    };
    // Each case gets its own host, so its answers and recorded calls cannot leak into the next
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost own(loop);
        if (c.initAnswer >= 0) own.Answer("VornikBleHostInit", c.initAnswer);
        if (c.windowAnswer >= 0) own.Answer("VornikBleHostStartWnd", c.windowAnswer);
        dongleOk = c.dongleOk;
        dongleChecks.clear();
        {
            // Built in an inner scope so that what its destructor asks of the host can be checked
            // just after. The first hook answers the dongle check and records the busy flag it was
            // given.
            CBLEInterface radio(own, aes, prompts,
                                BleInterfaceHooks{[this](bool busy) {
                                                      dongleChecks.push_back(busy);
                                                      return dongleOk;
                                                  },
                                                  [] {}});
            uint32_t messageId = 99;
            // The handler passed to Init drops every host message, so no ready report is handled
            // and the state stays NotReady in every case.
            EXPECT_EQ(radio.Init([](uint32_t, HostMessageContents) {}, messageId, 1), c.result);
            EXPECT_EQ(messageId, c.messageId);
            EXPECT_TRUE(radio.InitAttempted());
            EXPECT_EQ(radio.State(), ConnectionState::NotReady);
            EXPECT_EQ(dongleChecks, std::vector<bool>{true});  // always with the busy test
            EXPECT_EQ(own.TakeCalls(), c.calls);
        }
        // Destruction stops a host that Init got past the dongle check for.
        EXPECT_EQ(own.TakeCalls(), c.dongleOk ? Strings{"VornikBleHostDeinit()"} : Strings{});
    }
}

// The pairing survives Deinit while the advertised device is dropped, so the paired list is kept
// apart from the scan list.
TEST_F(BleInterfaceTest, DeinitDropsTheScanListAndStopsTheHostOnce) {
    host.pairedDevices = {Paired(kA, "Sensor", 0)};
    StartHost();
    ble.AddListener(engineA);
    Advertise(kB, "Tag");
    ble.Deinit();
    EXPECT_TRUE(ble.Devices().empty());
    EXPECT_EQ(ble.PairedDevices().size(), 1u);
    EXPECT_EQ(ble.State(), ConnectionState::Idle);
    EXPECT_FALSE(ble.HostStarted());
    // The engine learns that a link of the stopped host was ended by the tool.
    EXPECT_EQ(TakeJournal(), Strings{"A OnConnectionState 0"});
    // A second Deinit makes no host call and tells no engine: the host is stopped once.
    ble.Deinit();
    EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleHostDeinit()"});
    EXPECT_TRUE(TakeJournal().empty());
}

// On a ready report, the pairings are fetched and freed, one bonded event goes out per pairing in
// the host's order, then hardware ready and the AES result. The paired entries also fill the
// device list.
TEST_F(BleInterfaceTest, HostReadyListsStoredPairingsThenReportsHardwareAndAes) {
    host.pairedDevices = {Paired(kA, "Keyboard", 961), Paired(kB, "Sensor", 0)};
    aes.routine = &EncryptNothing;
    uint32_t messageId = 0;
    ASSERT_EQ(ble.Init([this](uint32_t t, HostMessageContents c) { ble.HandleHostMessage(t, c); },
                       messageId, 0),
              0);
    // Drops the calls Init made, so the check below sees only what the ready report caused.
    host.TakeCalls();
    host.ReportValue(HostMessageType::InitConfirm, 1);

    EXPECT_EQ(TakePosted(),
              (Strings{"EV_CONNECTION_STATE", "EV_DEVICE_BONDED \"Keyboard\" 00:12:34:00:00:56",
                       "EV_DEVICE_BONDED \"Sensor\" 00:aa:bb:cc:dd:ee", "EV_HARDWARE_READY",
                       "EV_AES_LIBRARY found"}));
    EXPECT_EQ(host.TakeCalls(), (Strings{"VornikBleHostGetPairedDeviceList()",
                                         "VornikBleHostFreePairedDeviceList()"}));
    // The fake loader records each library name it is asked to load; one load is expected here.
    EXPECT_EQ(aes.loaded, Strings{"libvornikaes.so"});
    EXPECT_EQ(ble.AesRoutine(), &EncryptNothing);
    EXPECT_EQ(ble.State(), ConnectionState::Idle);
    ASSERT_EQ(ble.Devices().size(), 2u);
    EXPECT_EQ(ble.Devices(), ble.PairedDevices());  // the same entries
    EXPECT_TRUE(ble.Devices()[0]->paired);
    EXPECT_EQ(ble.Devices()[0]->appearance, 961);  // a paired keyboard stays a keyboard
    EXPECT_EQ(ble.Devices()[1]->name, "Sensor");
}

// A ready report with value 0 posts not ready and asks the host nothing. A later report with value
// 1 proceeds even though the pairing list call fails.
TEST_F(BleInterfaceTest, HostReadyWithoutPairingListOrAesModuleAndHostNotReady) {
    uint32_t messageId = 0;
    ble.Init([this](uint32_t t, HostMessageContents c) { ble.HandleHostMessage(t, c); }, messageId,
             0);
    host.TakeCalls();

    host.ReportValue(HostMessageType::InitConfirm, 0);
    EXPECT_EQ(TakePosted(), Strings{"EV_HARDWARE_NOT_READY"});
    EXPECT_EQ(ble.State(), ConnectionState::NotReady);
    EXPECT_TRUE(host.TakeCalls().empty());

    // With the list call answered 0 there is nothing to free, so only the Get call is made and no
    // bonded event is posted; aes.routine was never set, so the library is reported missing.
    host.Answer("VornikBleHostGetPairedDeviceList", 0);
    host.ReportValue(HostMessageType::InitConfirm, 1);
    EXPECT_EQ(TakePosted(),
              (Strings{"EV_CONNECTION_STATE", "EV_HARDWARE_READY", "EV_AES_LIBRARY missing"}));
    EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleHostGetPairedDeviceList()"});
    EXPECT_EQ(ble.AesRoutine(), nullptr);
}

// StartScan refuses before the host is ready, and afterwards it empties the device list, so kA,
// advertised before, is gone.
TEST_F(BleInterfaceTest, ScanStartsOnlyWhenIdleAndNotScanning) {
    EXPECT_FALSE(ble.StartScan());  // the host has not reported ready
    StartHost();
    Advertise(kA, "Tag");
    Settle();

    ASSERT_TRUE(ble.StartScan());
    EXPECT_TRUE(ble.Devices().empty());
    EXPECT_EQ(TakePosted(), Strings{"EV_SCAN_STARTED"});
    EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleHostStartLEScan()"});
    EXPECT_FALSE(ble.Scanning());  // only the host's reports change it

    // The scanning flag follows the host's scan reports, and StartScan refuses while it is set.
    host.ReportNothing(HostMessageType::ScanStateChanged);
    loop.RunUntilIdle();
    EXPECT_TRUE(ble.Scanning());
    EXPECT_FALSE(ble.StartScan());
    host.ReportNothing(HostMessageType::ScanStateChanged);
    host.ReportNothing(HostMessageType::ScanStateChanged);
    loop.RunUntilIdle();
    EXPECT_TRUE(ble.Scanning());  // two in a row leave it as it was
    // ScanEnded clears the flag, whatever the state reports before it left it at.
    host.ReportNothing(HostMessageType::ScanEnded);
    loop.RunUntilIdle();
    EXPECT_FALSE(ble.Scanning());

    // With a device connected, StartScan refuses without posting or calling the host.
    ConnectTo(kA);
    EXPECT_FALSE(ble.StartScan());
    EXPECT_TRUE(TakePosted().empty());
    EXPECT_TRUE(host.TakeCalls().empty());
}

// The steps run in order against one list. An entry is posted when first seen, even without a
// name, and again when its name changes. The same name, or no name, posts nothing. An address with
// another type is a separate entry, though its text is the same.
TEST_F(BleInterfaceTest, AdvertisingListsNewDevicesAndPostsOnlyRealNameChanges) {
    StartHost();
    const struct {
        const char* what;
        BleAddress address;
        std::optional<std::string> name;
        std::optional<uint16_t> appearance;
        Strings posted;
    } steps[] = {
        {"first, without a name",
         kA,
         std::nullopt,
         std::nullopt,
         {"EV_DEVICE_FOUND \"\" 00:12:34:00:00:56"}},
        {"named", kA, "Tag", std::nullopt, {"EV_DEVICE_FOUND \"Tag\" 00:12:34:00:00:56"}},
        {"same name, appearance", kA, "Tag", 961, {}},
        {"no name keeps the name", kA, std::nullopt, std::nullopt, {}},
        {"another address type is another entry",
         Address(0x0012, 0x34, 0x000056, 1),
         "Tag",
         std::nullopt,
         {"EV_DEVICE_FOUND \"Tag\" 00:12:34:00:00:56"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        Advertise(step.address, step.name, step.appearance);
        EXPECT_EQ(TakePosted(), step.posted);
    }
    // Two entries remain: the first keeps the name from step two and the appearance 961 from step
    // three, and seeing it does not make it paired.
    ASSERT_EQ(ble.Devices().size(), 2u);
    EXPECT_EQ(ble.Devices()[0]->name, "Tag");
    EXPECT_EQ(ble.Devices()[0]->appearance, 961);
    EXPECT_FALSE(ble.Devices()[0]->paired);
    EXPECT_TRUE(host.TakeCalls().empty());
}

// A paired device posts on every report, even an unchanged one, and a name that matches the stored
// one is not written to the host.
TEST_F(BleInterfaceTest, APairedDevicePostsOnEveryReportAndStoresANewNameInThePairing) {
    host.pairedDevices = {Paired(kA, "Sensor", 0x0340)};
    StartHost();

    Advertise(kA, "Sensor");
    Advertise(kA, std::nullopt);
    EXPECT_EQ(TakePosted(), (Strings{"EV_DEVICE_FOUND \"Sensor\" 00:12:34:00:00:56",
                                     "EV_DEVICE_FOUND \"Sensor\" 00:12:34:00:00:56"}));
    EXPECT_TRUE(host.TakeCalls().empty());  // the stored name is not written again

    // Connects with one service so that the device has a database, which a new name is expected to
    // clear.
    ConnectTo(kA, {ServiceRecord{BleUuid::From16(0x1800), 1, 5, {}}});
    ASSERT_FALSE(ble.SelectedDevice()->Database().empty());
    const std::string longName(60, 'k');
    // A 60-character name reaches the host cut to 50 characters, with the stored appearance
    // 0x0340, which is 832, and not the advertised 961. The event keeps the full name, and the
    // selected entry takes 961.
    Advertise(kA, longName, 961);
    EXPECT_EQ(host.TakeCalls(),
              Strings{"VornikBleHostUpdatePairedDeviceList(00:12:34:00:00:56, \"" +
                      std::string(50, 'k') + "\", 832)"});  // the appearance from before
    EXPECT_EQ(TakePosted(), Strings{"EV_DEVICE_FOUND \"" + longName + "\" 00:12:34:00:00:56"});
    EXPECT_TRUE(ble.SelectedDevice()->Database().empty());
    EXPECT_EQ(ble.SelectedDevice()->appearance, 961);
}

// A keyboard appearance (961) raises the security level before connecting only while MITM
// protection is on. Connect also resets the bond attempts set to 2 just before.
TEST_F(BleInterfaceTest, ConnectingAKeyboardRaisesSecurityOnlyUnderMitmProtection) {
    StartHost();
    ble.AddListener(engineA);
    Advertise(kA, "Keyboard", 961);
    Settle();
    for (bool mitm : {true, false}) {
        SCOPED_TRACE(mitm ? "MITM on" : "MITM off");
        ble.SetMitmProtection(mitm);
        ble.SetBondAttempts(2);
        ASSERT_TRUE(ble.Connect(kA));
        Strings calls = {"VornikBleHostStopDeviceSearch()",
                         "VornikBleHostSetConnectionParams(65535, 65535, 24, 24, 0, 500)",
                         "VornikBleHostConnect(00:12:34:00:00:56)"};
        if (mitm) calls.insert(calls.begin(), "VornikBleHostChangeSecurityLevel(1)");
        EXPECT_EQ(host.TakeCalls(), calls);
        EXPECT_EQ(ble.BondAttempts(), 0);
        EXPECT_EQ(ble.State(), ConnectionState::Connecting);
        EXPECT_EQ(TakePosted(), (Strings{"LOG_STATUS Device connecting...",
                                         "EV_CONNECTION_STATE " + std::string(kTextA)}));
        EXPECT_EQ(TakeJournal(), Strings{"A OnConnectionState 2"});

        // A refused connection is named, and the manager returns to idle.
        host.Report(HostMessageType::ConnectConfirm, ConnectConfirm{1, 0});
        EXPECT_EQ(TakePosted(), (Strings{"LOG_ERROR Device connection failed (status = 0x1).",
                                         "EV_CONNECTION_STATE"}));
        EXPECT_EQ(ble.State(), ConnectionState::Idle);
        EXPECT_EQ(ble.SelectedDevice(), nullptr);
        // Settles before the next pass so it starts from an idle manager with nothing posted.
        Settle();
    }
}

// Connect refuses an unlisted address and a second device while one is selected. Calling it again
// for the device being connected returns true and does nothing at all.
TEST_F(BleInterfaceTest, ConnectRefusesUnlistedAndOtherDevices) {
    StartHost();
    ble.AddListener(engineA);
    EXPECT_FALSE(ble.Connect(kA));  // not listed
    Advertise(kA, "A");
    Advertise(kB, "B");
    Settle();
    ASSERT_TRUE(ble.Connect(kA));
    Settle();
    EXPECT_FALSE(ble.Connect(kB));
    EXPECT_TRUE(ble.Connect(kA));  // busy connecting: nothing to do
    EXPECT_EQ(ble.State(), ConnectionState::Connecting);
    EXPECT_TRUE(host.TakeCalls().empty());
    EXPECT_TRUE(TakePosted().empty());
    EXPECT_TRUE(TakeJournal().empty());
}

// Answering 0 to either host call makes Connect stop at that call. It still returns true, but the
// manager is left idle with no selection and the engines are not told. Each answer is reset to 1
// so the next case and the final Connect reach the host.
TEST_F(BleInterfaceTest, AHostThatRefusesToConnectLeavesIdleAndFreesTheSelection) {
    StartHost();
    ble.AddListener(engineA);
    Advertise(kA, "A");
    Advertise(kB, "B");
    Settle();
    for (const char* refusing : {"VornikBleHostSetConnectionParams", "VornikBleHostConnect"}) {
        SCOPED_TRACE(refusing);
        host.Answer(refusing, 0);
        EXPECT_TRUE(ble.Connect(kA));
        const Strings calls = host.TakeCalls();
        EXPECT_EQ(calls.back().rfind(refusing, 0), 0u);  // nothing after the refused call
        EXPECT_EQ(ble.State(), ConnectionState::Idle);
        EXPECT_EQ(ble.SelectedDevice(), nullptr);
        EXPECT_EQ(TakePosted(), Strings{"LOG_STATUS Device connecting..."});
        EXPECT_TRUE(TakeJournal().empty());
        host.Answer(refusing, 1);
    }
    // Another device can be chosen next.
    EXPECT_TRUE(ble.Connect(kB));
    EXPECT_EQ(ble.State(), ConnectionState::Connecting);
}

// Connect on the connected device cancels and disconnects it, while Connect on any other device is
// refused. The engine is told state 6 and the event names kA.
TEST_F(BleInterfaceTest, ConnectOnTheConnectedDeviceDisconnectsIt) {
    StartHost();
    ConnectTo(kA);
    ble.AddListener(engineA);
    Advertise(kB, "B");
    Settle();
    EXPECT_FALSE(ble.Connect(kB));
    EXPECT_TRUE(ble.Connect(kA));
    EXPECT_EQ(host.TakeCalls(), (Strings{"VornikBleHostCancel()", "VornikBleHostDisconnect(7)"}));
    EXPECT_EQ(ble.State(), ConnectionState::Disconnecting);
    EXPECT_EQ(TakeJournal(), Strings{"A OnConnectionState 6"});
    EXPECT_EQ(TakePosted(), Strings{"EV_CONNECTION_STATE " + std::string(kTextA)});
}

// Every request of the state machine from every state: allowed ones act and tell the engines
// and the controller (except the silent ConnectCancelled); all others change nothing.
TEST_F(BleInterfaceTest, SetStateFollowsItsTableFromEveryState) {
    // The states are driven by their numbers 0 to 6; driveTo checks that each is reached before
    // any request is made from it.
    StartHost();
    ble.AddListener(engineA);
    Advertise(kA, "A");
    // driveTo reaches a state from Idle: 0 by a new Init, 2 by Connect, 4 by a cancel while
    // connecting, 5 by the connect confirm, 3 by the confirm and a discovered database, and 6 by a
    // disconnect request from 3.
    const auto driveTo = [&](int from) {
        host.Report(HostMessageType::Disconnected, Disconnected{});  // back to Idle
        loop.RunUntilIdle();
        if (from == 0) {
            uint32_t id = 0;
            ble.Init([this](uint32_t t, HostMessageContents c) { ble.HandleHostMessage(t, c); }, id,
                     0);
        }
        if (from >= 2) {
            ASSERT_TRUE(ble.Connect(kA));
        }
        if (from == 4) ble.CancelConnect();
        if (from == 3 || from == 5 || from == 6) {
            host.Report(HostMessageType::ConnectConfirm, ConnectConfirm{0, kConnection});
        }
        if (from == 3 || from == 6) {
            host.Report(HostMessageType::DatabaseDiscovered, DatabaseDiscovered{});
        }
        loop.RunUntilIdle();
        if (from == 6) ble.SetState(ConnectionState::Disconnecting);
        Settle();
        ASSERT_EQ(static_cast<int>(ble.State()), from);
    };
    // Which requests the state machine accepts, by target. A request for the current state never
    // acts, which is checked apart from this table.
    const auto allowed = [](int from, int to) {
        switch (to) {
            case 1:
                return true;
            case 2:
                return false;  // from Idle only, where nothing is selected: see Connect
            case 3:
                return from == 2 || from == 5;
            case 4:
                return from == 2;
            case 5:
                return true;
            case 6:
                return from == 3;
            default:
                return false;
        }
    };
    // Only a cancel (4) and a disconnect (6) call the host; every other allowed change is
    // bookkeeping and notification.
    const Strings hostCalls[7] = {
        {},
        {},
        {},
        {},
        {"VornikBleHostCancelConnect()", "VornikBleHostChangeSecurityLevel(0)"},
        {},
        {"VornikBleHostCancel()", "VornikBleHostDisconnect(7)"}};

    for (int from = 0; from <= 6; ++from) {
        for (int to = 0; to <= 6; ++to) {
            SCOPED_TRACE("from " + std::to_string(from) + " to " + std::to_string(to));
            driveTo(from);
            const bool acts = to != from && allowed(from, to);
            // Read before SetState, because a move to Idle clears the selection that the event
            // would otherwise name.
            const bool selected = ble.SelectedDevice() != nullptr;
            ble.SetState(static_cast<ConnectionState>(to));

            EXPECT_EQ(static_cast<int>(ble.State()), acts ? to : from);
            EXPECT_EQ(host.TakeCalls(), acts ? hostCalls[to] : Strings{});
            // Only the move to 4 is silent: it neither tells the engines nor posts an event.
            const bool told = acts && to != 4;
            EXPECT_EQ(TakeJournal(),
                      told ? Strings{"A OnConnectionState " + std::to_string(to)} : Strings{});
            const std::string event = std::string("EV_CONNECTION_STATE") +
                                      (selected && to != 1 ? " " + std::string(kTextA) : "");
            EXPECT_EQ(TakePosted(), told ? Strings{event} : Strings{});
            if (acts && to == 1) {
                EXPECT_EQ(ble.SelectedDevice(), nullptr);
            }
        }
    }
}

// A cancel while connecting asks the host to cancel, drops the security level, and tells nobody. A
// second cancel finds the state no longer Connecting and does nothing.
TEST_F(BleInterfaceTest, CancelConnectGivesUpSilentlyOnlyWhileConnecting) {
    StartHost();
    ble.AddListener(engineA);
    Advertise(kA, "A");
    ASSERT_TRUE(ble.Connect(kA));
    Settle();
    ble.CancelConnect();
    EXPECT_EQ(ble.State(), ConnectionState::ConnectCancelled);
    EXPECT_EQ(host.TakeCalls(),
              (Strings{"VornikBleHostCancelConnect()", "VornikBleHostChangeSecurityLevel(0)"}));
    EXPECT_TRUE(TakeJournal().empty());
    EXPECT_TRUE(TakePosted().empty());
    ble.CancelConnect();
    EXPECT_TRUE(host.TakeCalls().empty());

    // The host's later report ends the attempt.
    host.Report(HostMessageType::ConnectConfirm, ConnectConfirm{0x3E, 0});
    EXPECT_EQ(TakePosted(), Strings{"EV_CONNECTION_STATE"});
    EXPECT_EQ(ble.State(), ConnectionState::Idle);
}

// B, added twice, is called once and in the place of its first registration. One RemoveListener
// removes it, and a second is harmless.
TEST_F(BleInterfaceTest, ListenersAreCalledOnceEachInRegistrationOrder) {
    StartHost();
    ble.AddListener(engineB);
    ble.AddListener(engineA);
    ble.AddListener(engineB);
    ble.SetState(ConnectionState::Discovering);
    EXPECT_EQ(TakeJournal(), (Strings{"B OnConnectionState 5", "A OnConnectionState 5"}));

    ble.RemoveListener(engineB);
    ble.RemoveListener(engineB);
    ble.SetState(ConnectionState::Idle);
    EXPECT_EQ(TakeJournal(), Strings{"A OnConnectionState 1"});
}

// Engine A reconnects from inside its Idle call. The nested change to Connecting reaches A and
// then B before B hears of Idle, so the engines can see the states out of order.
TEST_F(BleInterfaceTest, AnEngineMayReconnectFromInsideItsStateCall) {
    StartHost();
    ConnectTo(kA);
    ble.AddListener(engineA);
    ble.AddListener(engineB);
    engineA.onState = [&](uint32_t state) {
        if (state == 1) {
            EXPECT_TRUE(ble.Connect(kA));
        }
    };

    host.Report(HostMessageType::Disconnected, Disconnected{1, 0x13});
    loop.RunUntilIdle();
    EXPECT_EQ(TakeJournal(), (Strings{"A OnConnectionState 1", "A OnConnectionState 2",
                                      "B OnConnectionState 2", "B OnConnectionState 1"}));
    EXPECT_EQ(ble.State(), ConnectionState::Connecting);
    EXPECT_EQ(host.TakeCalls(),
              (Strings{"VornikBleHostChangeSecurityLevel(0)", "VornikBleHostStopDeviceSearch()",
                       "VornikBleHostSetConnectionParams(65535, 65535, 24, 24, 0, 500)",
                       "VornikBleHostConnect(00:12:34:00:00:56)"}));
    // Each change posts the selection as it stands when the engines have been told.
    EXPECT_EQ(
        TakePosted(),
        (Strings{"LOG_STATUS Disconnected from the device (source = 0x1, reason= 0x13).",
                 "LOG_STATUS Device connecting...", "EV_CONNECTION_STATE " + std::string(kTextA),
                 "EV_CONNECTION_STATE " + std::string(kTextA)}));
}

// With the host's Debond answered 0, RemovePairing returns 0, and each engine hears of the removal
// in registration order.
TEST_F(BleInterfaceTest, RemovePairingAsksTheHostThenTellsTheEngines) {
    host.pairedDevices = {Paired(kA, "Sensor", 0)};
    StartHost();
    ble.AddListener(engineA);
    ble.AddListener(engineB);
    host.Answer("VornikBleHostDebond", 0);
    EXPECT_EQ(ble.RemovePairing(kA), 0);
    EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleHostDebond(00:12:34:00:00:56)"});
    EXPECT_EQ(TakeJournal(), (Strings{"A OnBondRemoved", "B OnBondRemoved"}));
    EXPECT_EQ(ble.Devices().size(), 1u);  // until the host reports the removal
}

// IsPaired works without a started host: each call fetches and frees the host's list and compares
// only the address. A failed list call makes it false.
TEST_F(BleInterfaceTest, IsPairedAsksTheHostsListAndReleasesIt) {
    host.pairedDevices = {Paired(kB, "B", 0), Paired(kA, "A", 0)};
    EXPECT_TRUE(ble.IsPaired(Address(0x0012, 0x34, 0x000056, 1)));  // the type is not compared
    EXPECT_FALSE(ble.IsPaired(Address(0x0012, 0x34, 0x000057)));
    EXPECT_EQ(
        host.TakeCalls(),
        (Strings{"VornikBleHostGetPairedDeviceList()", "VornikBleHostFreePairedDeviceList()",
                 "VornikBleHostGetPairedDeviceList()", "VornikBleHostFreePairedDeviceList()"}));
    host.Answer("VornikBleHostGetPairedDeviceList", 0);
    EXPECT_FALSE(ble.IsPaired(kA));
}

// No selected device gives 0. Otherwise the result is the handle 0x22 of the level characteristic
// 0x2A19, found only under the battery service 0x180F, so the same record under 0x180A is not
// found.
TEST_F(BleInterfaceTest, FindsTheBatteryLevelOfTheSelectedDevice) {
    EXPECT_EQ(ble.FindBatteryLevelHandle(), 0);
    StartHost();
    const CharacteristicRecord level{BleUuid::From16(0x2A19), 0x21, 0x22, 0x12, {}};
    ConnectTo(kA, {ServiceRecord{BleUuid::From16(0x180F), 0x20, 0x24, {level}}});
    EXPECT_EQ(ble.FindBatteryLevelHandle(), 0x22);
    host.Report(HostMessageType::Disconnected, Disconnected{});
    loop.RunUntilIdle();
    ConnectTo(kA, {ServiceRecord{BleUuid::From16(0x180A), 0x20, 0x24, {level}}});
    EXPECT_EQ(ble.FindBatteryLevelHandle(), 0);
}

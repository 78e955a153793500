// Link security on the simulated host: bonding with a displayed passkey or Just Works, the
// simulated operator, and the pairing store across restarts of the tool.

#include "SimHostFixture.h"

using namespace mirelo;
using namespace mirelo::sim;
using namespace mirelo::sim::test;

namespace {

constexpr uint16_t kSecondValue = 7;  // 0x2002, readable

class SimHostSecurityTest : public SimHostTest {
protected:
    ProbeDevice& AddSecured(Security security) {
        PeripheralConfig config = Config();
        config.security = security;
        config.appearance = 961;
        return AddProbe(config);
    }
    // The first entry of `entries` that starts with `prefix`, without its time; "" when none.
    static std::string Find(const Strings& entries, const std::string& prefix) {
        for (const auto& entry : entries) {
            const std::string what = entry.substr(entry.find(' ') + 1);
            if (what.rfind(prefix, 0) == 0) return what;
        }
        return "";
    }
};

}  // namespace

// At speed 0 an exchange takes no time, but the refusals of the read that the manager repeats
// until the link is encrypted still let time pass, so that the operator gets to type.
TEST_F(SimHostSecurityTest, AtSpeedZeroARepeatedRefusedReadWaitsForTheOperator) {
    settings.speed = 0;
    ProbeDevice& keyboard = AddSecured(Security::Passkey);
    ASSERT_EQ(StartTool(), 0);
    ConnectTo();
    Take();
    keyboard.calls.clear();
    ble->QueueRead(kSecondValue);
    loop.AdvanceBy(4000);
    const Strings reports = Take();
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(Find(reports, "BondingResult " + std::string(kAddressText) + " status 0"), "");
    EXPECT_EQ(reports.back().substr(reports.back().find(' ') + 1),
              "ReadConfirm status 0 handle 7 [2a]");
    EXPECT_EQ(keyboard.calls, (Strings{"encrypted", "read 2002"}));
}

TEST_F(SimHostSecurityTest, AKeyboardBondsWithADisplayedPasskeyTheOperatorTypes) {
    ProbeDevice& keyboard = AddSecured(Security::Passkey);
    ASSERT_EQ(StartTool(), 0);
    ConnectTo();
    Take();
    TakePosted();
    keyboard.calls.clear();
    const uint64_t start = loop.Now();
    ble->QueueRead(kSecondValue);
    loop.AdvanceBy(4000);
    const Strings reports = Take();
    // Refused for authentication until bonded; the read is repeated meanwhile.
    EXPECT_EQ(reports.front(), At(60 - 4000) + "ReadConfirm status 5 handle 7 []");
    // The display two events after the manager asked for encryption; the operator types the
    // passkey 3 s after the tool showed it; bonding and encryption two events later.
    const std::string at = "@" + std::to_string(start + 3180) + " ";
    EXPECT_NE(std::find(reports.begin(), reports.end(),
                        at + "BondingResult " + kAddressText + " status 0"),
              reports.end());
    EXPECT_NE(std::find(reports.begin(), reports.end(), at + "EncryptionResult status 0"),
              reports.end());
    const std::string display = Find(reports, "PasskeyDisplay");
    ASSERT_EQ(display.size(), std::string("PasskeyDisplay 00:02:5b:00:a5:a5 123456").size());
    EXPECT_EQ(reports[1], "@" + std::to_string(start + 120) + " " + display);
    EXPECT_EQ(reports.back(),
              "@" + std::to_string(start + 3240) + " ReadConfirm status 0 handle 7 [2a]");
    EXPECT_EQ(keyboard.calls, (Strings{"encrypted", "read 2002"}));

    EXPECT_EQ(TakePosted(), (Strings{"LOG_INFO Bonded to device 0x.00:02:5b:00:a5:a5",
                                     "EV_DEVICE_BONDED \"Probe\" 00:02:5b:00:a5:a5"}));
    ASSERT_EQ(host->Pairings().Records().size(), 1u);
    EXPECT_EQ(host->Pairings().Records()[0].Name(), "Probe");
    EXPECT_EQ(host->Pairings().Records()[0].appearance, 961);
}

TEST_F(SimHostSecurityTest, WhatBecomesOfABondingTheOperatorDoesNotFinish) {
    {
        SCOPED_TRACE("the operator never types");
        settings.operatorTypesAfterMs.reset();
        AddSecured(Security::Passkey);
        ASSERT_EQ(StartTool(), 0);
        ConnectTo();
        Take();
        ble->QueueRead(kSecondValue);
        loop.AdvanceBy(60000);
        const Strings reports = Take();
        EXPECT_NE(Find(reports, "PasskeyDisplay"), "");
        EXPECT_EQ(Find(reports, "BondingResult"), "");
        EXPECT_EQ(Find(reports, "ReadConfirm status 0"), "");
        EXPECT_EQ(ble->State(), ConnectionState::Connected);
    }
    {
        SCOPED_TRACE("the tool cancels the bonding");
        ble->Host().VornikBleHostCancelBonding(Addr(kAddressText));
        loop.AdvanceBy(1000);
        const Strings reports = Take({"BondingResult", "Disconnected"});
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].substr(reports[0].find(' ') + 1),
                  "BondingResult 00:02:5b:00:a5:a5 status 1");
        EXPECT_EQ(reports[1].substr(reports[1].find(' ') + 1), "Disconnected source 0 reason 22");
        EXPECT_TRUE(host->Pairings().Records().empty());
    }
}

TEST_F(SimHostSecurityTest, AWrongPasskeyFailsTheBondingAndTheNextAttemptSucceeds) {
    settings.operatorMistakes = 1;
    AddSecured(Security::Passkey);
    ASSERT_EQ(StartTool(), 0);
    ConnectTo();
    Take();
    // What the passkey prompt logic does for the first failed bondings.
    ble->SetBondRetryAllowed(true);
    const uint64_t start = loop.Now();
    const auto at = [&](uint64_t offset) { return "@" + std::to_string(start + offset) + " "; };
    ble->QueueRead(kSecondValue);
    loop.AdvanceBy(10000);
    const Strings reports = Take({"PasskeyDisplay", "BondingResult", "EncryptionResult"});
    // Display, a wrong entry 3 s later, a new display at the next refusal, the right entry.
    ASSERT_EQ(reports.size(), 6u);
    EXPECT_EQ(reports[0].rfind(at(120) + "PasskeyDisplay", 0), 0u);
    EXPECT_EQ(reports[1], at(3150) + "BondingResult 00:02:5b:00:a5:a5 status 4");
    EXPECT_EQ(reports[2].rfind(at(3240) + "PasskeyDisplay", 0), 0u);
    EXPECT_NE(reports[2].substr(reports[2].rfind(' ')), reports[0].substr(reports[0].rfind(' ')));
    EXPECT_EQ(reports[3], at(6300) + "BondingResult 00:02:5b:00:a5:a5 status 0");
    EXPECT_EQ(reports[4], at(6300) + "EncryptionResult status 0");
    EXPECT_EQ(host->Pairings().Records().size(), 1u);
}

TEST_F(SimHostSecurityTest, JustWorksBondingIsAnsweredByTheManager) {
    AddSecured(Security::JustWorks);
    ASSERT_EQ(StartTool(), 0);
    ConnectTo();
    Take();
    TakePosted();
    ble->QueueRead(kSecondValue);
    loop.AdvanceBy(1000);
    const Strings reports = Take({"JustWorksRequest", "BondingResult", "EncryptionResult"});
    // A bonding makes the manager forget that it asked for encryption, so the refusal still on
    // its way asks once more: the encrypted link says so again.
    EXPECT_EQ(reports, (Strings{At(120 - 1000) + "JustWorksRequest 00:02:5b:00:a5:a5",
                                At(180 - 1000) + "BondingResult 00:02:5b:00:a5:a5 status 0",
                                At(180 - 1000) + "EncryptionResult status 0",
                                At(240 - 1000) + "EncryptionResult status 0"}));
    const Strings posted = TakePosted();
    EXPECT_EQ(posted.front(), "LOG_INFO Pairing request received.");
    EXPECT_EQ(host->Pairings().Records().size(), 1u);
}

TEST_F(SimHostSecurityTest, PairingsSurviveARestartOfTheToolUntilRemoved) {
    AddSecured(Security::Passkey);
    ASSERT_EQ(StartTool(), 0);
    ConnectTo();
    ble->QueueRead(kSecondValue);
    loop.AdvanceBy(5000);
    ASSERT_TRUE(ble->SelectedDevice()->paired);

    // A new tool on a new host with the same store.
    TakePosted();
    ble.reset();
    host.reset();
    AddSecured(Security::Passkey);
    ASSERT_EQ(StartTool(), 0);
    EXPECT_EQ(TakePosted(),
              (Strings{"EV_CONNECTION_STATE", "EV_DEVICE_BONDED \"Probe\" 00:02:5b:00:a5:a5",
                       "EV_HARDWARE_READY", "EV_AES_LIBRARY"}));
    EXPECT_TRUE(ble->IsPaired(Addr(kAddressText)));
    ASSERT_EQ(ble->Devices().size(), 1u);
    ASSERT_TRUE(ble->Connect(Addr(kAddressText)));  // listed from the store, no scan needed
    ASSERT_TRUE(loop.RunUntil([&] { return ble->State() == ConnectionState::Connected; }));
    Take();
    ble->QueueRead(kSecondValue);
    loop.AdvanceBy(1000);
    // Encrypted with the stored keys: no display, no bonding.
    EXPECT_EQ(Take({"PasskeyDisplay", "BondingResult", "EncryptionResult", "ReadConfirm"}),
              (Strings{At(60 - 1000) + "ReadConfirm status 5 handle 7 []",
                       At(120 - 1000) + "EncryptionResult status 0",
                       At(120 - 1000) + "ReadConfirm status 5 handle 7 []",
                       At(180 - 1000) + "ReadConfirm status 0 handle 7 [2a]"}));

    // The manager renames a paired device in the store.
    PairedDeviceRecord renamed = host->Pairings().Records()[0];
    renamed.SetName("Renamed");
    EXPECT_EQ(host->VornikBleHostUpdatePairedDeviceList(renamed), 1);
    PairedDeviceRecord stranger;
    stranger.address = Addr("00:02:5b:00:00:99");
    EXPECT_EQ(host->VornikBleHostUpdatePairedDeviceList(stranger), 0);
    EXPECT_EQ(SimHost(loop, settings).Pairings().Records()[0].Name(), "Renamed");

    TakePosted();
    EXPECT_EQ(ble->RemovePairing(Addr(kAddressText)), 1);
    loop.RunUntilIdle();
    EXPECT_EQ(Take({"PairingRemoved"}), Strings{At() + "PairingRemoved 00:02:5b:00:a5:a5"});
    EXPECT_EQ(TakePosted(), Strings{"EV_DEVICE_DEBONDED \"Probe\" 00:02:5b:00:a5:a5"});
    EXPECT_EQ(ble->RemovePairing(Addr(kAddressText)), 0);
    EXPECT_TRUE(SimHost(loop, settings).Pairings().Records().empty());
}

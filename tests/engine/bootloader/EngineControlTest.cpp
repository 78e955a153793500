// What the controller and the device can do to a run besides answering it: abort it, ask for
// the challenge, announce a changed database, report a key block the database does not know.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ble/ChallengeKey.h"
#include "engine/bootloader/FakeBootloaderFixture.h"

namespace mirelo::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

class EngineControlTest : public FakeBootloaderTest {
public:
    // The calls made since the last take that involve `handle`.
    std::vector<std::string> CallsOn(uint16_t handle) {
        // TakeCalls clears the host's record, so every call not kept here is discarded. The kept
        // calls have 7 and the handle as their first arguments, either alone or followed by more.
        std::vector<std::string> calls;
        for (const auto& call : host.TakeCalls()) {
            if (call.find("(7, " + std::to_string(handle) + ")") != std::string::npos ||
                call.find("(7, " + std::to_string(handle) + ", ") != std::string::npos) {
                calls.push_back(call);
            }
        }
        return calls;
    }
};

// With restarts off, the device stays idle after the switch. Abort must then cancel, disconnect
// and reset the security level, reporting cancelled without reconnecting.
TEST_F(EngineControlTest, AbortBetweenTheSwitchAndTheRestartEndsTheRunWithoutReconnecting) {
    restarts = false;
    Connect();
    ASSERT_EQ(driver.Engine()->GetState(), CVornikOTA::ST_IDLE);
    // Clearing the calls and posted records of the connect leaves only those caused by the abort.
    host.TakeCalls();
    driver.TakePosted();

    driver.Engine()->Abort();
    loop.RunUntilIdle();

    EXPECT_THAT(host.TakeCalls(), ElementsAre("VornikBleHostCancel()", "VornikBleHostDisconnect(7)",
                                              "VornikBleHostChangeSecurityLevel(0)"));
    EXPECT_THAT(driver.TakePosted(), Contains("LOG_STATUS Aborting OTA..."));
    EXPECT_EQ(driver.outcome, "EV_UPGRADE_STATUS STATUS_CANCELLED 100");
}

// With comesBack off, the link stays connecting. Abort must then make no host call, post nothing
// and leave the run open.
TEST_F(EngineControlTest, AbortWhileNotConnectedDoesNothing) {
    comesBack = false;
    Connect();
    ASSERT_EQ(ble.State(), ConnectionState::Connecting);
    host.TakeCalls();
    driver.TakePosted();

    driver.Engine()->Abort();
    loop.RunUntilIdle();

    EXPECT_TRUE(host.TakeCalls().empty());
    EXPECT_TRUE(driver.TakePosted().empty());
    EXPECT_FALSE(driver.Ended());
}

class ChallengeTest : public EngineControlTest {
public:
    // Sets a 16-byte shared key and a 16-byte challenge built from the loop index. TearDown clears
    // the shared key so later tests do not inherit it.
    void SetUp() override {
        EngineControlTest::SetUp();
        driver.challengeResponse = true;
        for (uint8_t i = 0; i < 16; ++i) deviceKey[i] = static_cast<uint8_t>(0xA0 + i);
        ChallengeKey::Shared().SetKey(deviceKey);
        challenge.emplace();
        for (uint8_t i = 0; i < 16; ++i) (*challenge)[i] = static_cast<uint8_t>(i * 7);
    }
    void TearDown() override {
        ChallengeKey::Shared().SetKey({});
        EngineControlTest::TearDown();
    }
};

// The expected answer is the challenge encrypted by TestAesEncrypt under the device key. The
// engine must first read H_DATA and then write those 16 bytes back to it.
TEST_F(ChallengeTest, TheAnswerIsTheChallengeEncryptedUnderTheKey) {
    Connect();

    auto answer = *challenge;
    TestAesEncrypt(answer.data(), deviceKey.data());
    const auto calls = CallsOn(H_DATA);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "VornikBleClientReadCharByHandle(7, 22)");
    EXPECT_EQ(calls[1], "VornikBleClientWriteCfmCharByHandle(7, 22, 0, 16, " +
                            FakeHost::Bytes(answer.data(), answer.size()) + ")");
    EXPECT_THAT(driver.TakePosted(),
                Contains("LOG_STATUS Challenge-Response procedure executed succesfully."));
    EXPECT_EQ(driver.outcome, "EV_UPGRADE_STATUS STATUS_COMPLETE 100");
}

// Clearing the shared key makes the engine's answer wrong, so result 0 is posted, no success log
// appears and the run stays idle. EV_OTA_VERSION 5 is posted once.
TEST_F(ChallengeTest, AnAnswerRefusedForAWrongKeyLeavesTheRunWaiting) {
    ChallengeKey::Shared().SetKey({});
    Connect();

    const auto posted = driver.TakePosted();
    EXPECT_THAT(posted, Contains("EV_CHALLENGE_RESULT 0"));
    EXPECT_THAT(posted,
                Not(Contains("LOG_STATUS Challenge-Response procedure executed succesfully.")));
    EXPECT_EQ(std::count(posted.begin(), posted.end(), "EV_OTA_VERSION 5"), 1);  // app mode only
    EXPECT_FALSE(driver.Ended());
    EXPECT_EQ(driver.Engine()->GetState(), CVornikOTA::ST_IDLE);
}

// The wrapper keeps the peer's normal behaviour but, after a key request of byte 0, cuts the value
// on H_DATA to 15 bytes. The engine reports result 0 and goes straight on to reading version
// information, and the run still completes.
TEST_F(ChallengeTest, AChallengeOf15BytesIsReportedAndTheRunGoesOn) {
    peer.onWrite = [this, behave = peer.onWrite](uint16_t handle, const std::vector<uint8_t>& data,
                                                 uint16_t status) {
        behave(handle, data, status);
        if (handle == H_KEY_REQUEST && data == std::vector<uint8_t>{0}) {
            peer.reads[H_DATA].resize(15);
        }
    };
    Connect();

    const auto posted = driver.TakePosted();
    const auto result = std::find(posted.begin(), posted.end(), "EV_CHALLENGE_RESULT 0");
    ASSERT_NE(result, posted.end());
    EXPECT_EQ(*std::next(result), "LOG_STATUS Reading version information...");
    EXPECT_EQ(driver.outcome, "EV_UPGRADE_STATUS STATUS_COMPLETE 100");
}

// Two identical indications yield a single log line.
TEST_F(EngineControlTest, AServiceChangedIndicationIsLoggedOnce) {
    comesBack = false;
    Connect();
    driver.TakePosted();

    peer.Notify(H_SERVICE_CHANGED, {0x01, 0x00, 0xFF, 0xFF});
    peer.Notify(H_SERVICE_CHANGED, {0x01, 0x00, 0xFF, 0xFF});
    loop.RunUntilIdle();

    EXPECT_THAT(driver.TakePosted(),
                ElementsAre("LOG_STATUS GATT service changed indication received."));
}

// With a key block in place of a key request and version 9 missing from the database, H_KEY_BLOCK
// is written twice, the second time with zero details. Reading the address then fails and the run
// is cancelled.
TEST_F(EngineControlTest, AKeyBlockVersionTheDatabaseLacksIsAskedForWithEmptyDetails) {
    peer.shape.keyRequest = false;
    peer.shape.keyBlock = true;
    keyBlockVersion = 9;
    Connect();

    EXPECT_THAT(CallsOn(H_KEY_BLOCK),
                ElementsAre("VornikBleClientWriteCfmCharByHandle(7, 27, 0, 4, [00 00 02 00])",
                            "VornikBleClientWriteCfmCharByHandle(7, 27, 0, 4, [00 00 00 00])"));
    EXPECT_THAT(driver.TakePosted(), Contains("EV_READ_ADDRESS_FAILED"));
    EXPECT_EQ(driver.outcome, "EV_UPGRADE_STATUS STATUS_CANCELLED 100");
}

TEST_F(EngineControlTest, ABootloaderReadsTheValueEvenWhenItRefusedTheRequest) {
    // Only a key request of byte 2, and only in bootloader shape, is answered with status 3.
    peer.statusOf = [this](uint16_t handle, const std::vector<uint8_t>& data) -> uint16_t {
        const bool trim = handle == H_KEY_REQUEST && data == std::vector<uint8_t>{2};
        return trim && peer.shape.bootloader ? 3 : 0;
    };
    peer.shape = PeerShape{.bootloader = true, .battery = false};
    Connect();

    const auto calls = CallsOn(H_KEY_REQUEST);
    EXPECT_THAT(calls, Contains("VornikBleClientWriteCfmCharByHandle(7, 25, 0, 1, [02])"));
    // Nothing new was put up for reading: the address is read again and its first byte taken.
    EXPECT_THAT(driver.TakePosted(), Contains("LOG_STATUS Crystal trim: 0x66."));
    EXPECT_EQ(driver.outcome, "EV_UPGRADE_STATUS STATUS_COMPLETE 100");
}

// A transfer status that ends the run arrives while a data write is in flight: its confirm
// must neither send the rest of the image nor, at the end, report a second outcome.
TEST_F(EngineControlTest, AfterTheDevicesTransferStatusTheTransferStops) {
    // A 45-byte image is used. After the first data write, the peer notifies H_CONTROL with 6, so
    // received ends with that write and the one in flight, and nothing after. Exactly one status
    // other than progress may be posted.
    UseImage(std::string(45, 'x'));
    peer.onWrite = [this](uint16_t handle, const std::vector<uint8_t>& data, uint16_t) {
        Behave(handle, data);
        if (handle == H_DATA && received.size() == 1) peer.Notify(H_CONTROL, {6});
    };
    Connect();
    loop.RunUntilIdle();

    EXPECT_EQ(driver.outcome, "EV_UPGRADE_STATUS STATUS_ABORTED 0");
    EXPECT_EQ(received.size(), 2u);
    const auto posted = driver.TakePosted();
    EXPECT_EQ(std::count_if(posted.begin(), posted.end(),
                            [](const std::string& line) {
                                return line.rfind("EV_UPGRADE_STATUS STATUS_", 0) == 0 &&
                                       line.find("PROGRESS") == std::string::npos;
                            }),
              1);
}

// The PC sleeps while the complete command awaits its answer: the link ends with the host, not
// with the device restarting into its new image.
TEST_F(EngineControlTest, ALinkEndedByASuspendAfterTheCompleteCommandIsNoSuccess) {
    // The complete command, written to H_CONTROL with value 4, gets no answer, which holds the
    // state at ST_TRANSFER_COMPLETE. BLE is then torn down and brought up again with an
    // InitConfirm, and that must end the run as cancelled.
    refuse[{H_CONTROL, 4}] = FakePeer::kNoAnswer;
    Connect();
    loop.RunUntilIdle();
    ASSERT_EQ(driver.Engine()->GetState(), CVornikOTA::ST_TRANSFER_COMPLETE);

    ble.Deinit();
    ASSERT_EQ(test::InitSelfDispatching(ble), 0);
    host.ReportValue(HostMessageType::InitConfirm, 1);
    loop.RunUntilIdle();
    EXPECT_EQ(driver.outcome, "EV_UPGRADE_STATUS STATUS_CANCELLED 100");
}

// Without the OTA service, database discovery is the last host call, noMethod is set and no
// EV_OTA_MODE record is posted.
TEST_F(EngineControlTest, ADeviceWithoutEitherOtaServiceIsNotTaken) {
    peer.shape.ota = false;
    Connect();

    EXPECT_TRUE(driver.noMethod);
    EXPECT_EQ(host.TakeCalls().back(), "VornikBleClientDiscoverDatabase(7)");
    EXPECT_THAT(driver.TakePosted(), Not(Contains(::testing::StartsWith("EV_OTA_MODE"))));
}

// Without a battery service, the fifth host call already reads handle 18, and no read of handle 49
// appears anywhere.
TEST_F(EngineControlTest, WithoutABatteryServiceTheRunBeginsAtOnce) {
    peer.shape.battery = false;
    comesBack = false;
    Connect();

    const auto calls = host.TakeCalls();
    EXPECT_EQ(calls[4], "VornikBleClientReadCharByHandle(7, 18)");  // the version, first
    EXPECT_THAT(calls, Not(Contains("VornikBleClientReadCharByHandle(7, 49)")));
}

}  // namespace
}  // namespace mirelo::test

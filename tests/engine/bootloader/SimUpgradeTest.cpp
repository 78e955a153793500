// Whole upgrades against the simulated bootloader device: the device's own check of what it
// received is the judge.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/bootloader/SimUpgradeFixture.h"

namespace mirelo::test {
namespace {

using ::testing::Contains;
using ::testing::Not;

const std::string kComplete = "EV_UPGRADE_STATUS STATUS_COMPLETE 100";

// The device accepted the image: its checksums and its own identity, and the bytes it got
// are the working copy as the engine reads it.
void ExpectAccepted(SimUpgradeTest& t) {
    EXPECT_EQ(t.driver->outcome, kComplete);
    const auto report = t.Report();
    EXPECT_EQ(report["outcome"], "complete");
    EXPECT_EQ(report["checksumsValid"], true);
    EXPECT_EQ(report["identityPreserved"], true);
    EXPECT_EQ(t.Received(), t.SentCopy());
    EXPECT_EQ(t.driver->progress.size(), report["chunks"].get<size_t>());
    EXPECT_EQ(t.driver->progress.back(), 100);
}

using SimUpgradeRunTest = SimUpgradeTest;

TEST_F(SimUpgradeRunTest, ApplicationModeWithNumberedRequests) {
    Run();

    ExpectAccepted(*this);
    // The identity is read in the application and again from the bootloader (OTA version 5).
    EXPECT_EQ(Count("LOG_INFO Bluetooth address: 11:22:33:44:55:66."), 2u);
    EXPECT_EQ(Count("EV_OTA_MODE 2"), 1u);
    EXPECT_EQ(Count("EV_OTA_MODE 1"), 1u);
    EXPECT_EQ(Count("LOG_STATUS Identity Root: 0x11112222333344445555666677778888"), 2u);
}

TEST_F(SimUpgradeRunTest, ApplicationModeWithKeyBlockAccess) {
    UseKeyBlock(3);
    Run();

    ExpectAccepted(*this);
    EXPECT_EQ(Count("LOG_INFO Reading CS Key block..."), 1u);
    EXPECT_EQ(Count("LOG_STATUS Encryption Root: 0x0102030405060708090a0b0c0d0e0f10"), 2u);
}

TEST_F(SimUpgradeRunTest, OldBootloaderGetsTheValuesReadInTheApplication) {
    device.bootloaderOtaVersion = 3;
    Run();

    ExpectAccepted(*this);
    EXPECT_EQ(Count("LOG_INFO Bluetooth address: 11:22:33:44:55:66."), 1u);
}

TEST_F(SimUpgradeRunTest, DeviceAlreadyInBootloaderMode) {
    device.startMode = sim::BootloaderSettings::Mode::Bootloader;
    Run();

    ExpectAccepted(*this);
    EXPECT_THAT(driver->posted, Not(Contains("EV_OTA_MODE 2")));
}

TEST_F(SimUpgradeRunTest, RawImage) {
    device.expectsEeprom = false;
    UseImage(SampleImage::Raw(1001, 3), "image.bin");
    Run();

    EXPECT_EQ(driver->outcome, kComplete);
    EXPECT_EQ(Received(), SentCopy());
    EXPECT_EQ(ReadFile(dir / "sent.img"), SampleImage::Raw(1001, 3));  // not merged
    EXPECT_EQ(driver->progress.size(), 51u);
}

TEST_F(SimUpgradeRunTest, AnImageWithoutDataCompletesAtOnce) {
    device.expectsEeprom = false;
    Start();
    // The working copy is released before the transfer starts: the reader yields nothing.
    driver->beforeTransfer = [this] { image.Close(); };
    RunToEnd();

    EXPECT_EQ(driver->outcome, kComplete);
    EXPECT_TRUE(driver->progress.empty());
    EXPECT_EQ(Report()["bytes"], 0);
}

class SimChallengeTest : public SimUpgradeTest {
public:
    SimChallengeTest() {
        challengeResponse = true;
        device.challengeKey =
            std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ChallengeKey::Shared().SetKey(*device.challengeKey);
    }
    ~SimChallengeTest() override { ChallengeKey::Shared().SetKey({}); }
};

TEST_F(SimChallengeTest, TheRightKeyOpensTheBootloader) {
    Run();

    ExpectAccepted(*this);
    EXPECT_EQ(Count("LOG_STATUS Challenge-Response procedure executed succesfully."), 1u);
}

TEST_F(SimChallengeTest, AWrongKeyIsRefusedAndTheRunWaits) {
    ChallengeKey::Shared().SetKey({});
    Run();

    EXPECT_FALSE(driver->Ended());
    EXPECT_EQ(Count("EV_CHALLENGE_RESULT 0"), 1u);
    EXPECT_EQ(driver->Engine()->GetState(), CVornikOTA::ST_IDLE);
    EXPECT_EQ(ble->State(), ConnectionState::Connected);
}

TEST_F(SimChallengeTest, AChallengeOf15BytesIsReportedAndTheRunGoesOnToTheVersion) {
    device.faults.wrongLength =
        sim::BootloaderFaults::WrongLength{sim::BootloaderValue::Challenge, 15};
    Run();

    const auto& posted = driver->posted;
    const auto result = std::find(posted.begin(), posted.end(), "EV_CHALLENGE_RESULT 0");
    ASSERT_NE(result, posted.end());
    EXPECT_EQ(*std::next(result), "LOG_STATUS Reading version information...");
    // Unanswered, the bootloader refuses the start.
    EXPECT_EQ(driver->outcome, "EV_UPGRADE_STATUS STATUS_FAILED 0");
}

}  // namespace
}  // namespace mirelo::test

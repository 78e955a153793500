// Every failure row of the bootloader method against the simulated device, each reached with
// the device's own fault knobs, and the operator's abort.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/bootloader/SimUpgradeFixture.h"

namespace mirelo::test {
namespace {

using sim::BootloaderFaults;
using sim::BootloaderStep;
using sim::BootloaderValue;
using Setup = std::function<void(SimUpgradeTest&)>;

// One table row: a name for the generated test, the change applied to the fixture before the run,
// the posted lines to look for, and the expected final outcome.
struct SimFailure {
    const char* name;
    Setup setup;
    std::vector<std::string> posted;     // must appear, in this order
    std::optional<std::string> outcome;  // nothing: the run waits
};

// gtest prints a parameter through this overload in failure messages. Printing only the name
// avoids trying to print the std::function member.
void PrintTo(const SimFailure& c, std::ostream* out) { *out << c.name; }

// The outcome expected by the rows where an identity read fails, the battery is low before the
// transfer, the key block is refused or the link drops mid-transfer, and by the operator's abort.
const std::string kCancelled = "EV_UPGRADE_STATUS STATUS_CANCELLED 100";

// Returns a setup that makes the simulated device refuse the write of `step` with `status`.
// `offset` is part of the step match and defaults to 0; the data refusal below uses 200.
Setup Refuse(BootloaderStep step, uint8_t status, uint32_t offset = 0) {
    return [=](SimUpgradeTest& t) {
        t.device.faults.refuseWrite = BootloaderFaults::RefuseWrite{{step, offset}, status};
    };
}
// Makes the device answer `value` with `length` bytes. The address rows use 5 and 7, around the 6
// bytes of a Bluetooth address, and both end in EV_READ_ADDRESS_FAILED.
Setup WrongLength(BootloaderValue value, uint8_t length) {
    return [=](SimUpgradeTest& t) {
        t.device.faults.wrongLength = BootloaderFaults::WrongLength{value, length};
    };
}
// Makes the device report `status` during the transfer. The rows below expect 3 to still complete,
// 4 and 5 to fail, and 6 to abort.
Setup StatusDuringTransfer(uint8_t status) {
    return [=](SimUpgradeTest& t) {
        t.device.faults.transferStatus = BootloaderFaults::TransferStatus{status, 100};
    };
}

// Combines the fixture with the parameter interface, so each table row runs as its own test on a
// fresh fixture.
class SimFailureTest : public SimUpgradeTest, public ::testing::WithParamInterface<SimFailure> {};

TEST_P(SimFailureTest, EndsAsTheOperatorIsTold) {
    // The setup must run before Run(), which builds the host and the device from the fixture's
    // settings and image.
    GetParam().setup(*this);
    Run();

    // An ordered containment check: each expected line is searched for from where the previous one
    // was found, so lines present but out of order fail. An empty list checks only the outcome.
    auto next = driver->posted.begin();
    for (const auto& line : GetParam().posted) {
        next = std::find(next, driver->posted.end(), line);
        ASSERT_NE(next, driver->posted.end()) << "missing or out of order: " << line;
    }
    // Compares the optional as a whole, so a row's outcome matches only if the driver's outcome is
    // exactly that string.
    EXPECT_EQ(driver->outcome, GetParam().outcome);
}

// The unsupported-position rows still complete. For position 0 the engine also sets the position
// to 1 before going on.
INSTANTIATE_TEST_SUITE_P(
    Rows, SimFailureTest,
    ::testing::Values(
        SimFailure{"battery 0",
                   [](SimUpgradeTest& t) { t.device.batteryLevel = 0; },
                   {"LOG_ERROR The Battery level is low. Disconnecting..."},
                   kCancelled},
        SimFailure{"application position 0",
                   [](SimUpgradeTest& t) { t.device.appPosition = 0; },
                   {"LOG_ERROR Current application position (0) not supported.",
                    "EV_APP_POSITION_UNSUPPORTED",
                    "LOG_STATUS Setting the current application position to 1..."},
                   "EV_UPGRADE_STATUS STATUS_COMPLETE 100"},
        SimFailure{"application position 3",
                   [](SimUpgradeTest& t) { t.device.appPosition = 3; },
                   {"LOG_ERROR Current application position (3) not supported.",
                    "EV_APP_POSITION_UNSUPPORTED"},
                   "EV_UPGRADE_STATUS STATUS_COMPLETE 100"},
        SimFailure{"address of 5 bytes",
                   WrongLength(BootloaderValue::Address, 5),
                   {"EV_READ_ADDRESS_FAILED"},
                   kCancelled},
        SimFailure{"address of 7 bytes",
                   WrongLength(BootloaderValue::Address, 7),
                   {"EV_READ_ADDRESS_FAILED"},
                   kCancelled},
        SimFailure{"address request refused",
                   Refuse(BootloaderStep::RequestAddress, 3),
                   {"EV_READ_ADDRESS_FAILED"},
                   kCancelled},
        SimFailure{"crystal trim request refused",
                   Refuse(BootloaderStep::RequestCrystalTrim, 3),
                   {"LOG_ERROR Failed to read the device's crystal trim."},
                   kCancelled},
        SimFailure{"identity root request refused",
                   Refuse(BootloaderStep::RequestIdentityRoot, 3),
                   {"LOG_ERROR Failed to read the device's Identity Root."},
                   kCancelled},
        SimFailure{"encryption root request refused",
                   Refuse(BootloaderStep::RequestEncryptionRoot, 3),
                   {"LOG_ERROR Failed to read the device's Encryption Root."},
                   kCancelled},
        SimFailure{
            "key block refused",
            [](SimUpgradeTest& t) {
                // Key block access needs the layout of version 1 from the key database. Refuse
                // returns a setup, which is applied to the same fixture at once.
                t.UseKeyBlock(1);
                Refuse(BootloaderStep::KeyBlockRequest, 3)(t);
            },
            {"LOG_INFO Reading CS Key block...", "LOG_ERROR Failed to read the CS Key block."},
            kCancelled},
        SimFailure{
            "merge failure",
            [](SimUpgradeTest& t) { t.UseImage("@000000 0000\n@000001 0300\n@000002 0000\n"); },
            {"LOG_INFO Merging the image and key file...", "EV_KEY_MERGE_FAILED"},
            "EV_KEY_MERGE_FAILED"},
        SimFailure{"start refused",
                   Refuse(BootloaderStep::Start, 3),
                   {},
                   "EV_UPGRADE_STATUS STATUS_FAILED 0"},
        SimFailure{"image too big (0x81)",
                   Refuse(BootloaderStep::Data, 0x81, 200),
                   {"LOG_ERROR Update failed because image is too big."},
                   "EV_UPGRADE_STATUS STATUS_ABORTED 0"},
        SimFailure{"battery low during the transfer (0x83)",
                   [](SimUpgradeTest& t) {
                       // A low battery reported during data ends as aborted, while the same fault
                       // at completion ends as failed.
                       t.device.faults.batteryLow = BootloaderFaults::BatteryLow::Data;
                   },
                   {"LOG_ERROR Update failed because battery level is low."},
                   "EV_UPGRADE_STATUS STATUS_ABORTED 0"},
        SimFailure{"image corrupted (0x82): an EEPROM device given a raw image",
                   [](SimUpgradeTest& t) { t.UseImage(SampleImage::Raw(300, 1), "image.bin"); },
                   {"LOG_ERROR Update failed because image is corrupted."},
                   "EV_UPGRADE_STATUS STATUS_FAILED 0"},
        SimFailure{"battery low at the end (0x83)",
                   [](SimUpgradeTest& t) {
                       t.device.faults.batteryLow = BootloaderFaults::BatteryLow::Complete;
                   },
                   {"LOG_ERROR Update failed because battery level is low."},
                   "EV_UPGRADE_STATUS STATUS_FAILED 0"},
        SimFailure{"transfer status 3",
                   StatusDuringTransfer(3),
                   {"EV_UPGRADE_STATUS STATUS_NONE 0"},
                   "EV_UPGRADE_STATUS STATUS_COMPLETE 100"},
        // The device cannot have the whole image yet: no success.
        SimFailure{"transfer status 4 before the complete command",
                   StatusDuringTransfer(4),
                   {"LOG_ERROR Update failed because the device reported completion before the "
                    "whole image was sent."},
                   "EV_UPGRADE_STATUS STATUS_FAILED 0"},
        SimFailure{
            "transfer status 5", StatusDuringTransfer(5), {}, "EV_UPGRADE_STATUS STATUS_FAILED 0"},
        SimFailure{
            "transfer status 6", StatusDuringTransfer(6), {}, "EV_UPGRADE_STATUS STATUS_ABORTED 0"},
        SimFailure{
            "link lost in the middle of the transfer",
            [](SimUpgradeTest& t) {
                // The link drops at the data step with offset 200, so the transfer stops part way
                // and ends cancelled.
                t.device.faults.dropLink = sim::BootloaderStepMatch{BootloaderStep::Data, 200};
            },
            {},
            kCancelled},
        SimFailure{
            "link lost after the complete command went out unanswered: taken as the restart",
            [](SimUpgradeTest& t) {
                // A drop right after the complete command counts as the device restarting, so the
                // outcome is complete rather than cancelled.
                t.device.faults.dropLink = sim::BootloaderStepMatch{BootloaderStep::Complete, 0};
            },
            {},
            "EV_UPGRADE_STATUS STATUS_COMPLETE 100"}),
    [](const ::testing::TestParamInfo<SimFailure>& info) {
        // Test names may only hold letters, digits and underscores, so every other character is
        // dropped: "image too big (0x81)" becomes imagetoobig0x81. Two rows differing only in
        // punctuation would produce the same name.
        std::string name;
        for (const char* c = info.param.name; *c; ++c) {
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        }
        return name;
    });

using SimAbortTest = SimUpgradeTest;

// Waits for the first progress report, so the abort lands mid-transfer. The test then checks that
// the engine announces the abort, that the driver ends cancelled, and that the device's own report
// records a disconnect.
TEST_F(SimAbortTest, AbortWhileConnectedDisconnectsAndCancels) {
    UseImage(SampleImage::Eeprom(2000, 7));
    Start();
    ASSERT_TRUE(loop.RunUntil([&] { return !driver->progress.empty(); }));

    driver->Engine()->Abort();
    RunToEnd();

    EXPECT_THAT(driver->posted, ::testing::Contains("LOG_STATUS Aborting OTA..."));
    EXPECT_EQ(driver->outcome, kCancelled);
    EXPECT_EQ(Report()["outcome"], "disconnected");
}

// Once the device has restarted and stays silent, an abort must not act. The connection stays in
// its connecting state and nothing ends, even after 10000 more units of virtual time.
TEST_F(SimAbortTest, AbortWhileReconnectingDoesNothing) {
    device.faults.noReconnect = true;
    Start();
    // The device restarted into its bootloader and stays silent: the engine waits for it.
    ASSERT_TRUE(loop.RunUntil([&] {
        // Application mode together with a connecting link marks the reconnection after the
        // switch, before the bootloader has been heard.
        return driver->Engine() && driver->Engine()->Mode() == OTA_MODE_APPLICATION &&
               ble->State() == ConnectionState::Connecting;
    }));
    // Only lines posted after this index are checked, so the run's earlier lines cannot affect the
    // result.
    const size_t before = driver->posted.size();

    driver->Engine()->Abort();
    loop.AdvanceBy(10000);

    EXPECT_FALSE(driver->Ended());
    EXPECT_EQ(ble->State(), ConnectionState::Connecting);
    EXPECT_THAT(std::vector<std::string>(driver->posted.begin() + before, driver->posted.end()),
                ::testing::Not(::testing::Contains("LOG_STATUS Aborting OTA...")));
}

}  // namespace
}  // namespace mirelo::test

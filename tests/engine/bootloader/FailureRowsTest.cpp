// Every way a run fails, each against a device scripted to fail that way: what the operator
// is told and how the run ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/bootloader/FakeBootloaderFixture.h"

namespace mirelo::test {
namespace {

// One row of the table: setup prepares the fixture before the connection, posted lists lines that
// must occur as an ordered subsequence of the driver's texts, and outcome is compared exactly with
// the driver's outcome.
struct FailureCase {
    const char* name;
    // Runs after SetUp has installed the default reads, statusOf and onWrite, so it may overwrite
    // any of them; a setup that replaces peer.onWrite must call Behave itself for the device to
    // keep acting as a good one.
    std::function<void(FakeBootloaderTest&)> setup;
    std::vector<std::string> posted;     // must appear, in this order
    std::optional<std::string> outcome;  // nothing: the run waits
};

// Lets gtest print a row by its name when a case fails.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// An XUV image whose header announces a key section that is not there.
const std::string kTruncatedEeprom = "@000000 0000\n@000001 0300\n@000002 0000\n";

// Written the way EngineDriver::Describe renders an upgrade status: event name, status kind name,
// value.
const std::string kCancelled = "EV_UPGRADE_STATUS STATUS_CANCELLED 100";

// Refuses writes of `first` (or any data) to `handle` with `status`.
std::function<void(FakeBootloaderTest&)> Refuse(uint16_t handle, int first, uint16_t status) {
    // The key pairs the handle with the first data byte; Status tries the exact first byte before
    // kAnyData, so Refuse(H_KEY_REQUEST, 2, 3) refuses only the crystal trim request while the
    // address and root requests still succeed.
    return [=](FakeBootloaderTest& t) { t.refuse[{handle, first}] = status; };
}
// The application-mode device notifies `value` for the numbered request `request`.
std::function<void(FakeBootloaderTest&)> Answer(uint8_t request, std::vector<uint8_t> value) {
    // Replaces the default write handler, and unlike it ignores the write's status when deciding
    // what to do.
    return [=](FakeBootloaderTest& t) {
        t.peer.onWrite = [&t, request, value](uint16_t handle, const std::vector<uint8_t>& data,
                                              uint16_t) {
            // Only the one numbered request gets the scripted value, in place of the good one;
            // every other write, including request 0 that restarts the device, falls through to
            // Behave.
            if (handle == H_KEY_REQUEST && data == std::vector<uint8_t>{request}) {
                t.peer.Notify(H_DATA, value);
            } else {
                t.Behave(handle, data);
            }
        };
    };
}
// The bootloader notifies `status` on the transfer control characteristic after the first
// chunk of a 45-byte image.
std::function<void(FakeBootloaderTest&)> TransferStatus(uint8_t status) {
    // The image is replaced before the connection, so the engine transfers 45 bytes instead of the
    // fixture's 5.
    return [=](FakeBootloaderTest& t) {
        t.UseImage(std::string(45, 'x'));
        t.peer.onWrite = [&t, status](uint16_t handle, const std::vector<uint8_t>& data, uint16_t) {
            // Behave runs first so that received already holds this chunk when its size is
            // checked; the status is then notified once, right after the first image data write in
            // bootloader mode.
            t.Behave(handle, data);
            if (handle == H_DATA && t.received.size() == 1) t.peer.Notify(H_CONTROL, {status});
        };
    };
}

// The bootloader drops the link with `reason` after the first write to `handle` (after the
// transfer's start: bootloader mode only).
void DropAfter(FakeBootloaderTest& t, uint16_t handle, uint16_t reason) {
    // Called directly from a row's setup rather than returning a setup; it installs a handler that
    // behaves like the default one (Behave only on status 0) and may also drop the link.
    t.peer.onWrite = [&t, handle, reason](uint16_t written, const std::vector<uint8_t>& data,
                                          uint16_t status) {
        if (status == 0) t.Behave(written, data);
        // The state test relies on the ordering of the engine's state values: it matches
        // ST_TRANSFERRING, ST_TRANSFER_COMPLETE and any value between them, so the
        // application-mode writes to the same handle never drop the link.
        if (written == handle && t.peer.shape.bootloader &&
            t.driver.Engine()->GetState() >= CVornikOTA::ST_TRANSFERRING &&
            t.driver.Engine()->GetState() <= CVornikOTA::ST_TRANSFER_COMPLETE) {
            // Rows pass different reasons: 0x13 after the complete command, 0x08 in the middle of
            // the data.
            t.peer.DropLink(reason);
        }
    };
}

// Each row of the table below runs as its own instance of the fixture; GetParam returns the row.
class FailureRowsTest : public FakeBootloaderTest,
                        public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureRowsTest, EndsAsTheOperatorIsTold) {
    // SetUp has already cleared the host calls and the posted texts, so everything checked below
    // comes from this connection.
    GetParam().setup(*this);
    Connect();
    // Runs until nothing is pending: a run that ends and a run that waits (outcome nullopt) both
    // come to rest here.
    loop.RunUntilIdle();

    // The expected lines appear in order, whatever comes between them.
    const auto posted = driver.TakePosted();
    // Each search starts where the previous line was found, so the expected lines must appear in
    // order; anything posted between them is ignored, and an empty list checks the outcome only.
    auto next = posted.begin();
    for (const auto& line : GetParam().posted) {
        next = std::find(next, posted.end(), line);
        // Stops at the first miss so the later lines are not reported as missing as well.
        ASSERT_NE(next, posted.end()) << "missing or out of order: " << line;
    }
    // Both sides are optionals; a nullopt row requires that no status ended the run and no key
    // merge failed.
    EXPECT_EQ(driver.outcome, GetParam().outcome);
}

// The last argument turns each row's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Rows, FailureRowsTest,
                         ::testing::Values(
                             FailureCase{
                                 "battery 0",
                                 [](FakeBootloaderTest& t) { t.peer.reads[H_BATTERY] = {0}; },
                                 {"LOG_ERROR The Battery level is low. Disconnecting..."},
                                 kCancelled},
                             FailureCase{
                                 "battery read without a value",
                                 [](FakeBootloaderTest& t) { t.peer.reads[H_BATTERY] = {}; },
                                 {"LOG_ERROR Failed to read the battery level."},
                                 kCancelled},
                             FailureCase{
                                 "application position without a value",
                                 [](FakeBootloaderTest& t) { t.peer.reads[H_CURRENT_APP] = {}; },
                                 {"LOG_ERROR Failed to read the current application position."},
                                 kCancelled},
                             FailureCase{
                                 "application position 0: run goes on, bootloader writes 1",
                                 [](FakeBootloaderTest& t) { t.peer.reads[H_CURRENT_APP] = {0}; },
                                 {"LOG_ERROR Current application position (0) not supported.",
                                  "EV_APP_POSITION_UNSUPPORTED",
                                  "LOG_STATUS Setting the current application position to 1..."},
                                 "EV_UPGRADE_STATUS STATUS_COMPLETE 100"},
                             FailureCase{
                                 "application position 3",
                                 [](FakeBootloaderTest& t) { t.peer.reads[H_CURRENT_APP] = {3}; },
                                 {"LOG_ERROR Current application position (3) not supported.",
                                  "EV_APP_POSITION_UNSUPPORTED"},
                                 "EV_UPGRADE_STATUS STATUS_COMPLETE 100"},
                             FailureCase{"address of 5 bytes",
                                         Answer(1, {1, 2, 3, 4, 5}),
                                         {"EV_READ_ADDRESS_FAILED"},
                                         kCancelled},
                             FailureCase{"address of 7 bytes",
                                         Answer(1, {1, 2, 3, 4, 5, 6, 7}),
                                         {"EV_READ_ADDRESS_FAILED"},
                                         kCancelled},
                             FailureCase{"address request refused",
                                         Refuse(H_KEY_REQUEST, 1, 3),
                                         {"EV_READ_ADDRESS_FAILED"},
                                         kCancelled},
                             FailureCase{"crystal trim request refused",
                                         Refuse(H_KEY_REQUEST, 2, 3),
                                         {"LOG_ERROR Failed to read the device's crystal trim."},
                                         kCancelled},
                             FailureCase{"identity root request refused",
                                         Refuse(H_KEY_REQUEST, 17, 3),
                                         {"LOG_ERROR Failed to read the device's Identity Root."},
                                         kCancelled},
                             FailureCase{"encryption root request refused",
                                         Refuse(H_KEY_REQUEST, 18, 3),
                                         {"LOG_ERROR Failed to read the device's Encryption Root."},
                                         kCancelled},
                             FailureCase{"key block refused",
                                         [](FakeBootloaderTest& t) {
                                             // The device offers the key block request
                                             // characteristic instead of the key request one, so
                                             // the identity values are read out of KeyBlock by
                                             // word offset.
                                             t.peer.shape.keyRequest = false;
                                             t.peer.shape.keyBlock = true;
                                             // A key block write starts with the word offset, low
                                             // byte first; 0x0e is word 14, where KeyBlock puts
                                             // the trim, while the address at word 11 is still
                                             // answered, which yields the expected address line
                                             // (kAddress printed last byte first).
                                             t.refuse[{H_KEY_BLOCK, 0x0e}] =
                                                 3;  // the crystal trim's request
                                         },
                                         {"LOG_INFO Bluetooth address: 11:22:33:44:55:66.",
                                          "LOG_ERROR Failed to read the CS Key block."},
                                         kCancelled},
                             FailureCase{
                                 "crystal trim notified as one byte is not taken: the run waits",
                                 Answer(2, {0x1F}),
                                 {"LOG_INFO Reading the device's crystal trim..."},
                                 std::nullopt},
                             FailureCase{"identity root of 8 bytes is not taken: the run waits",
                                         Answer(17, {1, 2, 3, 4, 5, 6, 7, 8}),
                                         {"LOG_INFO Reading the device's Identity Root..."},
                                         std::nullopt},
                             FailureCase{
                                 "identity root of 20 bytes: its first 16 are used",
                                 Answer(17, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0,
                                             6, 0, 7, 0, 8, 0, 9, 9, 9, 9}),
                                 {"LOG_STATUS Identity Root: 0x00010002000300040005000600070008"},
                                 "EV_UPGRADE_STATUS STATUS_COMPLETE 100"},
                             FailureCase{
                                 "merge failure",
                                 [](FakeBootloaderTest& t) { t.UseImage(kTruncatedEeprom); },
                                 {"LOG_INFO Merging the image and key file...",
                                  "EV_KEY_MERGE_FAILED"},
                                 "EV_KEY_MERGE_FAILED"},
                             FailureCase{"start refused",
                                         Refuse(H_CONTROL, 2, 3),
                                         {},
                                         "EV_UPGRADE_STATUS STATUS_FAILED 0"},
                             FailureCase{"image too big",
                                         Refuse(H_DATA, FakeBootloaderTest::kAnyData, 0x81),
                                         {"LOG_ERROR Update failed because image is too big."},
                                         "EV_UPGRADE_STATUS STATUS_ABORTED 0"},
                             FailureCase{"battery low during the transfer",
                                         Refuse(H_DATA, FakeBootloaderTest::kAnyData, 0x83),
                                         {"LOG_ERROR Update failed because battery level is low."},
                                         "EV_UPGRADE_STATUS STATUS_ABORTED 0"},
                             FailureCase{"image write refused otherwise",
                                         Refuse(H_DATA, FakeBootloaderTest::kAnyData, 0x80),
                                         {},
                                         "EV_UPGRADE_STATUS STATUS_CANCELLED 0"},
                             FailureCase{"image corrupted",
                                         Refuse(H_CONTROL, 4, 0x82),
                                         {"LOG_ERROR Update failed because image is corrupted."},
                                         "EV_UPGRADE_STATUS STATUS_FAILED 0"},
                             FailureCase{"battery low at the end",
                                         Refuse(H_CONTROL, 4, 0x83),
                                         {"LOG_ERROR Update failed because battery level is low."},
                                         "EV_UPGRADE_STATUS STATUS_FAILED 0"},
                             FailureCase{
                                 "complete answered with another status: the restart is no success",
                                 [](FakeBootloaderTest& t) {
                                     // The complete command is the control write whose first byte
                                     // is 4; here it is answered with status 0x80.
                                     t.refuse[{H_CONTROL, 4}] = 0x80;
                                     // DropAfter replaces the write handler, but the refusal lives
                                     // in the refuse map read by Status, so both take effect
                                     // whichever comes first.
                                     DropAfter(t, H_CONTROL, 0x13);
                                 },
                                 {},
                                 kCancelled},
                             FailureCase{"link lost after the complete command without an answer: "
                                         "it restarted",
                                         [](FakeBootloaderTest& t) {
                                             // With kNoAnswer the peer sends no write
                                             // confirmation, yet onWrite still runs with that
                                             // status, so DropAfter skips Behave and drops the
                                             // link while the write is still unanswered.
                                             t.refuse[{H_CONTROL, 4}] = FakePeer::kNoAnswer;
                                             DropAfter(t, H_CONTROL, 0x13);
                                         },
                                         {},
                                         "EV_UPGRADE_STATUS STATUS_COMPLETE 100"},
                             FailureCase{"transfer status 3 changes nothing",
                                         TransferStatus(3),
                                         {"EV_UPGRADE_STATUS STATUS_NONE 0"},
                                         "EV_UPGRADE_STATUS STATUS_COMPLETE 100"},
                             FailureCase{"transfer status 4 during the transfer is no success",
                                         TransferStatus(4),
                                         {"LOG_ERROR Update failed because the device reported "
                                          "completion before the whole image was sent."},
                                         "EV_UPGRADE_STATUS STATUS_FAILED 0"},
                             FailureCase{"transfer status 5",
                                         TransferStatus(5),
                                         {},
                                         "EV_UPGRADE_STATUS STATUS_FAILED 0"},
                             FailureCase{"transfer status 6",
                                         TransferStatus(6),
                                         {},
                                         "EV_UPGRADE_STATUS STATUS_ABORTED 0"},
                             FailureCase{"link lost in the middle of the transfer",
                                         [](FakeBootloaderTest& t) {
                                             // A 45-byte image, as in TransferStatus, and the link
                                             // drops after the first image data write of the
                                             // transfer.
                                             t.UseImage(std::string(45, 'x'));
                                             DropAfter(t, H_DATA, 0x08);
                                         },
                                         {},
                                         kCancelled},
                             FailureCase{"reconnection refused by the host",
                                         [](FakeBootloaderTest& t) {
                                             // A full replacement of the write handler that calls
                                             // Behave whatever the write's status is.
                                             t.peer.onWrite = [&t](uint16_t handle,
                                                                   const std::vector<uint8_t>& data,
                                                                   uint16_t) {
                                                 // Key request byte 0 is the OTA mode command that
                                                 // makes Behave restart the device.
                                                 if (handle == H_KEY_REQUEST &&
                                                     data == std::vector<uint8_t>{0}) {
                                                     // Called before Behave so it is already in place
                                                     // when the restart drops the link and the engine
                                                     // connects again; the row expects
                                                     // EV_SET_OTA_MODE_RESULT 0 and a cancelled run.
                                                     t.host.Answer("VornikBleHostConnect", 0);
                                                 }
                                                 t.Behave(handle, data);
                                             };
                                         },
                                         {"EV_SET_OTA_MODE_RESULT 0"},
                                         kCancelled}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             // gtest accepts only letters, digits and underscores in a test name,
                             // so every other character is dropped: "battery 0" becomes
                             // "battery0".
                             std::string name;
                             for (const char* c = info.param.name; *c; ++c) {
                                 // The cast keeps isalnum defined for bytes above 127.
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             // The names must stay unique after stripping; every row name in the
                             // table differs, and so does each stripped one.
                             return name;
                         });

}  // namespace
}  // namespace mirelo::test

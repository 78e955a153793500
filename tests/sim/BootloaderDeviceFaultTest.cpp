/*
 * Checks the fault knobs of the simulated bootloader device, each set through the "faults" object
 * of the JSON entry the fixture builds the device from. Every case calls Make for a fresh device
 * and drives it with Write, Read and Configure, whose results carry the status, a noResponse flag
 * or an extra delay. The fixture's port records what the device did in return: notifications,
 * restarts, disconnects and transfer dumps. m_loop is advanced before those are checked, so that
 * delayed restarts and disconnects get their chance to happen.
 */
#include <gtest/gtest.h>

#include "sim/BootloaderDeviceTest.h"

using namespace mirelo;
using namespace mirelo::sim;
using namespace mirelo::sim::test;
using nlohmann::json;

namespace {

// Starts the device in its bootloader, where the transfer control characteristic exists.
const json kBootloader = {{"startMode", "bootloader"}};

// Returns a copy of entry with "faults" set. A null entry, as {} gives, becomes an object when the
// first key is set.
json With(json entry, const json& faults) {
    entry["faults"] = faults;
    return entry;
}

// 100 bytes of image: five 20-byte writes.
const Bytes kImage(100, 0x5A);

}  // namespace

// Each case reaches the refused step through its own characteristic and value, some in the
// application and some in the bootloader. The knob makes that one write fail with status 3.
TEST_F(BootloaderDeviceTest, RefusesTheChosenWriteWithTheChosenStatus) {
    struct Case {
        json entry;
        uint16_t characteristic;
        Bytes value;
    };
    const json keyBlock = {{"keyAccess", "keyblock"},
                           {"keyDatabase", RepositoryKeyDatabase().string()}};
    const Case cases[] = {
        {With({}, {{"refuseWrite", {{"step", "requestAddress"}, {"status", 3}}}}),
         Profile::kKeyRequest,
         {1}},
        {With({}, {{"refuseWrite", {{"step", "requestEncryptionRoot"}, {"status", 3}}}}),
         Profile::kKeyRequest,
         {18}},
        {With(keyBlock, {{"refuseWrite", {{"step", "keyBlockRequest"}, {"status", 3}}}}),
         Profile::kKeyBlockRequest,
         {0, 0, 2, 0}},
        {With({}, {{"refuseWrite", {{"step", "setAppPosition"}, {"status", 3}}}}),
         Profile::kCurrentApp,
         {0}},
        {With({}, {{"refuseWrite", {{"step", "otaMode"}, {"status", 3}}}}),
         Profile::kKeyRequest,
         {0}},
        {With(kBootloader, {{"refuseWrite", {{"step", "setAppPosition"}, {"status", 3}}}}),
         Profile::kCurrentApp,
         {2}},
        {With(kBootloader, {{"refuseWrite", {{"step", "requestCrystalTrim"}, {"status", 3}}}}),
         Profile::kKeyRequest,
         {2}},
        {With(kBootloader, {{"refuseWrite", {{"step", "start"}, {"status", 3}}}}),
         Profile::kTransferControl,
         {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        Make(c.entry);
        // Subscribing first means that any answer the device did send would show up in
        // notifications.
        Configure(Profile::kDataTransfer, 1);
        EXPECT_EQ(Write(c.characteristic, c.value).status, 3);
        EXPECT_TRUE(m_port->notifications.empty()) << "a refused request sends nothing";
        // Ten restart delays is long past the time at which an accepted switch would have
        // restarted the device.
        m_loop.AdvanceBy(10 * BootloaderDevice::kRestartDelayMs);
        EXPECT_TRUE(m_port->restarts.empty()) << "a refused switch does not restart";
    }
}

TEST_F(BootloaderDeviceTest, EndsTheTransferOnADataOrCompleteFault) {
    struct Case {
        json faults;
        size_t refusedWrite;  // index of the refused write; 5 is the complete command
        uint16_t status;
        const char* outcome;
    };
    // An offset picks the write by byte position among 20-byte chunks. Offset 40 refuses write 2,
    // which starts at byte 40. Offset 50 refuses write 3, the first that starts past it.
    // batteryLow at data hits write 0.
    const Case cases[] = {
        {{{"refuseWrite", {{"step", "data"}, {"status", 0x81}, {"offset", 40}}}},
         2,
         0x81,
         "imageTooBig"},
        {{{"refuseWrite", {{"step", "data"}, {"status", 0x83}, {"offset", 50}}}},
         3,
         0x83,
         "batteryLow"},
        {{{"batteryLow", "data"}}, 0, 0x83, "batteryLow"},
        {{{"batteryLow", "complete"}}, 5, 0x83, "batteryLow"},
        {{{"refuseWrite", {{"step", "complete"}, {"status", 0x82}}}}, 5, 0x82, "corrupted"},
        {{{"refuseWrite", {{"step", "complete"}, {"status", 0x11}}}}, 5, 0x11, "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults.dump());
        Make(With(kBootloader, c.faults));
        Configure(Profile::kTransferControl, 1);
        ASSERT_EQ(Write(Profile::kTransferControl, {2}).status, 0);
        std::vector<uint16_t> statuses;
        for (size_t at = 0; at < kImage.size(); at += 20) {
            statuses.push_back(Write(Profile::kDataTransfer, Bytes(20, 0x5A)).status);
        }
        statuses.push_back(Write(Profile::kTransferControl, {4}).status);
        for (size_t i = 0; i < statuses.size(); ++i) {
            // Traced for refusedWrite 2: writes 0 and 1 get 0 and write 2 gets the case's status.
            // Writes 3 and 4 and the complete command get kStatusWriteNotPermitted.
            const uint16_t expected = i < c.refusedWrite ? 0
                                      : i == c.refusedWrite
                                          ? c.status
                                          // after a refused data write the
                                          // transfer is over
                                          : BootloaderDevice::kStatusWriteNotPermitted;
            EXPECT_EQ(statuses[i], expected) << "write " << i;
        }
        ASSERT_EQ(m_port->dumps.size(), 1u);
        EXPECT_EQ(m_port->dumps[0].second["outcome"], c.outcome);
        // Only chunks before the refused one are counted: refusedWrite 2 gives 40 bytes, and a
        // refused complete command (index 5) gives all 100.
        EXPECT_EQ(m_port->dumps[0].second["bytes"], std::min<size_t>(c.refusedWrite, 5) * 20);
        const bool completed = c.refusedWrite == 5;
        // Only a refused complete command notifies the transfer status, and then as {5}. A refused
        // data write notifies nothing.
        EXPECT_EQ(Notified(Profile::kTransferControl),
                  completed ? std::vector<Bytes>{{5}} : std::vector<Bytes>{});
        m_loop.AdvanceBy(10 * BootloaderDevice::kRestartDelayMs);
        EXPECT_TRUE(m_port->restarts.empty());
    }
}

TEST_F(BootloaderDeviceTest, SendsAValueOfTheChosenWrongLength) {
    struct Case {
        json entry;
        std::function<Bytes()> value;
        size_t length;
    };
    const json keyBlock = {{"keyAccess", "keyblock"},
                           {"keyDatabase", RepositoryKeyDatabase().string()},
                           {"keyBlockVersion", 1}};
    const auto notified = [this](uint16_t characteristic, Bytes request) {
        return [this, characteristic, request] {
            EXPECT_EQ(Write(characteristic, request).status, 0);
            const auto values = Notified(Profile::kDataTransfer);
            return values.empty() ? Bytes{0xEE} : values.back();
        };
    };
    const auto read = [this](uint16_t characteristic) {
        return [this, characteristic] { return Read(characteristic).value; };
    };
    const auto wrong = [](const char* value, int length) {
        return json{{"wrongLength", {{"value", value}, {"length", length}}}};
    };
    const Case cases[] = {
        {With({}, wrong("address", 5)), notified(Profile::kKeyRequest, {1}), 5},
        {With({}, wrong("address", 7)), notified(Profile::kKeyRequest, {1}), 7},
        {With(keyBlock, wrong("address", 7)), notified(Profile::kKeyBlockRequest, {1, 0, 6, 0}), 7},
        {With(keyBlock, wrong("keyBlockVersion", 3)),
         notified(Profile::kKeyBlockRequest, {0, 0, 2, 0}), 3},
        {With({}, wrong("crystalTrim", 1)), notified(Profile::kKeyRequest, {2}), 1},
        {With({}, wrong("identityRoot", 8)), notified(Profile::kKeyRequest, {17}), 8},
        {With({}, wrong("encryptionRoot", 20)), notified(Profile::kKeyRequest, {18}), 20},
        {With({}, wrong("version", 2)), read(Profile::kVersion), 2},
        {With({}, wrong("appPosition", 0)), read(Profile::kCurrentApp), 0},
        {With({}, wrong("batteryLevel", 0)), read(Profile::kBatteryLevel), 0},
        {With({{"startMode", "bootloader"}, {"challengeKey", "000102030405060708090a0b0c0d0e0f"}},
              wrong("challenge", 15)),
         read(Profile::kDataTransfer), 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        Make(c.entry);
        Configure(Profile::kDataTransfer, 1);
        EXPECT_EQ(c.value().size(), c.length);
    }
}

TEST_F(BootloaderDeviceTest, DropsTheLinkOrStaysSilentAtTheChosenStep) {
    // The link drops at the third data write: no answer, then a supervision timeout.
    Make(With(kBootloader, {{"dropLink", {{"step", "data"}, {"offset", 40}}}}));
    ASSERT_EQ(Write(Profile::kTransferControl, {2}).status, 0);
    EXPECT_EQ(Write(Profile::kDataTransfer, Bytes(20)).status, 0);
    EXPECT_EQ(Write(Profile::kDataTransfer, Bytes(20)).status, 0);
    EXPECT_TRUE(Write(Profile::kDataTransfer, Bytes(20)).noResponse);
    // Running the loop until idle lets the pending disconnect happen. The dump counts only the two
    // answered writes, 40 bytes.
    m_loop.RunUntilIdle();
    EXPECT_EQ(m_port->disconnects, std::vector<uint8_t>{0x08});
    ASSERT_EQ(m_port->dumps.size(), 1u);
    EXPECT_EQ(m_port->dumps[0].second["outcome"], "disconnected");
    EXPECT_EQ(m_port->dumps[0].second["bytes"], 40);

    // At a read.
    Make(With({}, {{"dropLink", {{"step", "readVersion"}}}}));
    EXPECT_TRUE(Read(Profile::kVersion).noResponse);
    m_loop.RunUntilIdle();
    EXPECT_EQ(m_port->disconnects, std::vector<uint8_t>{0x08});

    // No answer at all: neither the answer nor what it would have sent.
    Make(With({}, {{"noAnswer", {{"step", "requestAddress"}}}}));
    Configure(Profile::kDataTransfer, 1);
    EXPECT_TRUE(Write(Profile::kKeyRequest, {1}).noResponse);
    EXPECT_FALSE(Read(Profile::kVersion).noResponse);
    // The silent step swallows only its own answer. The device stays connected and keeps serving
    // reads, and nothing is notified even though data transfer is subscribed.
    m_loop.RunUntilIdle();
    EXPECT_TRUE(m_port->notifications.empty());
    EXPECT_TRUE(m_port->disconnects.empty());
}

TEST_F(BootloaderDeviceTest, EndsATransferWhenThePeerDisconnects) {
    Make(kBootloader);
    ASSERT_EQ(Write(Profile::kTransferControl, {2}).status, 0);
    EXPECT_EQ(Write(Profile::kDataTransfer, Bytes(20)).status, 0);
    // The dump is written during the peer's Disconnect call itself, without running the loop, and
    // it counts the one chunk written.
    m_port->Disconnect(0x16);
    ASSERT_EQ(m_port->dumps.size(), 1u);
    EXPECT_EQ(m_port->dumps[0].second["outcome"], "disconnected");
    EXPECT_EQ(m_port->dumps[0].second["chunks"], 1);
}

// noRestart leaves the device where it is after an accepted switch or a finished image, however
// long the loop runs. noReconnect still restarts after kRestartDelayMs with the usual downtime,
// but without advertising again.
TEST_F(BootloaderDeviceTest, RestartsAsTheRestartKnobsSay) {
    Make(With({}, {{"noRestart", true}}));
    EXPECT_EQ(Write(Profile::kKeyRequest, {0}).status, 0);
    m_loop.AdvanceBy(60000);
    EXPECT_TRUE(m_port->restarts.empty());
    EXPECT_FALSE(m_device->InBootloader());

    Make(With(kBootloader, {{"noRestart", true}}));
    EXPECT_EQ(SendImage(kImage), 0);
    m_loop.AdvanceBy(60000);
    EXPECT_TRUE(m_port->restarts.empty());

    Make(With({}, {{"noReconnect", true}}));
    EXPECT_EQ(Write(Profile::kKeyRequest, {0}).status, 0);
    m_loop.AdvanceBy(BootloaderDevice::kRestartDelayMs);
    ASSERT_EQ(m_port->restarts.size(), 1u);
    EXPECT_FALSE(m_port->restarts[0].advertiseAgain);
    EXPECT_EQ(m_port->restarts[0].downtimeMs, BootloaderDevice::kRestartDowntimeMs);
}

// The 700 ms is reported on each answer. The restart that the switch starts is timed from the late
// answer: there is none at kRestartDelayMs + 699 and one a millisecond later.
TEST_F(BootloaderDeviceTest, AnswersLateWhenSlow) {
    Make(With({}, {{"slowMs", 700}}));
    EXPECT_EQ(Read(Profile::kVersion).extraDelayMs, 700u);
    EXPECT_EQ(Write(Profile::kKeyRequest, {9}).extraDelayMs, 700u);
    EXPECT_EQ(Write(Profile::kKeyRequest, {0}).extraDelayMs, 700u);
    // The restart still follows the late answer.
    m_loop.AdvanceBy(BootloaderDevice::kRestartDelayMs + 699);
    EXPECT_TRUE(m_port->restarts.empty());
    m_loop.AdvanceBy(1);
    EXPECT_EQ(m_port->restarts.size(), 1u);
}

// With an offset, the chosen status is notified during the data and the completion {4} still
// follows. Without one, the chosen status takes the place of the completion.
TEST_F(BootloaderDeviceTest, NotifiesTheChosenTransferStatus) {
    struct Case {
        json fault;
        std::vector<Bytes> notified;
    };
    const Case cases[] = {
        {{{"status", 3}, {"offset", 0}}, {{3}, {4}}},
        {{{"status", 6}, {"offset", 40}}, {{6}, {4}}},
        {{{"status", 5}}, {{5}}},
        {{{"status", 6}}, {{6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        Make(With(kBootloader, {{"transferStatus", c.fault}}));
        Configure(Profile::kTransferControl, 1);
        ASSERT_EQ(Write(Profile::kTransferControl, {2}).status, 0);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(Write(Profile::kDataTransfer, Bytes(20)).status, 0);
            // Nothing may be notified while the bytes sent are at most the offset. For offset 40
            // that is after writes 0 and 1, at 20 and 40 bytes.
            if (c.fault.contains("offset") && (i + 1) * 20 <= c.fault["offset"].get<int>()) {
                EXPECT_TRUE(Notified(Profile::kTransferControl).empty()) << "not before the offset";
            }
        }
        EXPECT_EQ(Write(Profile::kTransferControl, {4}).status, 0);
        EXPECT_EQ(Notified(Profile::kTransferControl), c.notified);
    }
}

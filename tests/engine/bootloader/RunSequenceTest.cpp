// Whole runs against a scripted device: every host call the engine causes, in order, and
// what it posts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/bootloader/FakeBootloaderFixture.h"

namespace mirelo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Expected trace text for a read by handle. The first argument 7 is the same in every expected
// call, and ElementsAreArray compares whole strings, so the text must match the fake host's
// recording character for character.
std::string Read(uint16_t handle) {
    return "VornikBleClientReadCharByHandle(7, " + std::to_string(handle) + ")";
}
std::string Write(uint16_t handle, const std::string& bytes) {
    // The length is derived from the hex text rather than passed in. Each byte is two hex digits
    // plus a separating space, except the last, so n bytes take 3n-1 characters: "00 00 02 00" is
    // 11 characters and (11+1)/3 = 4, while "02" gives 1.
    const size_t length = (bytes.size() + 1) / 3;
    return "VornikBleClientWriteCfmCharByHandle(7, " + std::to_string(handle) + ", 0, " +
           std::to_string(length) + ", [" + bytes + "])";
}
// The last argument is the configuration value. The calls below pass 1 for the data and battery
// characteristics and 2 for service changed, in the same order as the posted "notifications" and
// "indications" status lines.
std::string Configure(uint16_t cccd, uint16_t value, int on) {
    return "VornikBleClientWriteConfiguration(7, " + std::to_string(cccd) + ", " +
           std::to_string(value) + ", " + std::to_string(on) + ")";
}
// The calls of one connection attempt. They appear once at the start and again when the engine
// reconnects after switching the device to bootloader mode.
const std::vector<std::string> kConnectCalls = {
    "VornikBleHostStopDeviceSearch()",
    "VornikBleHostSetConnectionParams(65535, 65535, 24, 24, 0, 500)",
    "VornikBleHostConnect(00:02:5b:00:a5:a5)",
};

// Concatenates the call groups in order, so a whole run can be compared with ElementsAreArray,
// which fails on any extra, missing or reordered call.
std::vector<std::string> Join(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

using RunSequenceTest = FakeBootloaderTest;

// Application mode up to the switch. The engine reads the battery and the version, sets up
// notifications and reads the position. It then sends numbered key requests 01, 02, 11 and 12,
// whose results are posted in the same order as address, crystal trim, Identity Root and
// Encryption Root. Last come position 00, request 00, the security level change and a fresh
// connection attempt.
TEST_F(RunSequenceTest, ApplicationModeReadsIdentityByRequestSwitchesAndReconnects) {
    comesBack = false;  // stop at the reconnection
    Connect();

    EXPECT_THAT(
        host.TakeCalls(),
        ElementsAreArray(Join(
            {kConnectCalls,
             {"VornikBleClientDiscoverDatabase(7)", Read(H_BATTERY), Read(H_VERSION),
              Configure(H_DATA_CCCD, H_DATA, 1),
              Configure(H_SERVICE_CHANGED_CCCD, H_SERVICE_CHANGED, 2),
              Configure(H_BATTERY_CCCD, H_BATTERY, 1), Read(H_CURRENT_APP),
              Write(H_KEY_REQUEST, "01"), Write(H_KEY_REQUEST, "02"), Write(H_KEY_REQUEST, "11"),
              Write(H_KEY_REQUEST, "12"), Write(H_CURRENT_APP, "00"), Write(H_KEY_REQUEST, "00"),
              "VornikBleHostChangeSecurityLevel(0)"},
             kConnectCalls})));
    // EV_SET_OTA_MODE_RESULT 0 comes before the disconnect with reason 0x13. The two trailing
    // connection-state events belong to the reconnection, which never completes here.
    EXPECT_THAT(
        driver.TakePosted(),
        ElementsAre(
            "LOG_STATUS Device connecting...", "EV_CONNECTION_STATE",
            "LOG_STATUS Connected to the device.", "EV_CONNECTION_STATE",
            "LOG_STATUS Reading database.", "LOG_STATUS Discovery successful",
            "EV_CONNECTION_STATE", "LOG_STATUS Checking battery level...", "EV_OTA_MODE 2",
            "LOG_STATUS Reading version information...", "EV_OTA_VERSION 5",
            "LOG_STATUS Configuring device notifications...",
            "LOG_STATUS Configuring device indications...",
            "LOG_STATUS Configuring battery level notification...",
            "LOG_STATUS Reading information from the device...", "EV_APP_POSITION 1",
            "LOG_INFO Reading the Bluetooth address of the device...",
            "LOG_INFO Bluetooth address: 11:22:33:44:55:66.",
            "LOG_INFO Reading the device's crystal trim...", "LOG_STATUS Crystal trim: 0x1f.",
            "LOG_INFO Reading the device's Identity Root...",
            "LOG_STATUS Identity Root: 0x1234abcd02010403060508070a090c0b",
            "LOG_INFO Reading the device's Encryption Root...",
            "LOG_STATUS Encryption Root: 0xbeefdead161518171a191c1b1e1d201f",
            "LOG_STATUS Switching the device to bootloader mode.",
            "LOG_STATUS Current application position has been set successfully.",
            "LOG_INFO Switching the device to bootloader mode.", "EV_BOOTLOADER_READY",
            "EV_SET_OTA_MODE_RESULT 0",
            "LOG_STATUS Disconnected from the device (source = 0x0, reason= 0x13).",
            "LOG_STATUS Device connecting...", "EV_CONNECTION_STATE", "EV_CONNECTION_STATE"));
    // With the device not coming back, the engine waits in ST_IDLE and the driver never sees an
    // end, so a stalled reconnect is not reported as a failure.
    EXPECT_EQ(driver.Engine()->GetState(), CVornikOTA::ST_IDLE);
    EXPECT_FALSE(driver.Ended());
}

// Each key block write carries two little-endian 16-bit fields, a word offset and a byte count.
// For example, "0b 00 06 00" asks for word 11 and 6 bytes, the three address words. The first
// write, word 0 and 2 bytes, comes before any layout-dependent offset.
TEST_F(RunSequenceTest, KeyBlockRequestsFollowTheKeyDatabaseForTheReportedVersion) {
    peer.shape.keyRequest = false;
    peer.shape.keyBlock = true;
    comesBack = false;
    Connect();

    // Keeps only key block traffic and writes to the current-application handle. The trailing ", "
    // on H_CURRENT_APP drops its read, whose trace ends in "(7, handle)".
    std::vector<std::string> keyCalls;
    for (const auto& call : host.TakeCalls()) {
        if (call.find("(7, " + std::to_string(H_KEY_BLOCK)) != std::string::npos ||
            call.find("(7, " + std::to_string(H_CURRENT_APP) + ", ") != std::string::npos) {
            keyCalls.push_back(call);
        }
    }
    // Version 2: bdaddr 3 words at word 11, crystal_ftrim 1 at 14, the roots 8 at 16 and 24.
    // Without the key request characteristic, position 0 is the whole switch.
    EXPECT_THAT(keyCalls,
                ElementsAre(Write(H_KEY_BLOCK, "00 00 02 00"), Write(H_KEY_BLOCK, "0b 00 06 00"),
                            Write(H_KEY_BLOCK, "0e 00 02 00"), Write(H_KEY_BLOCK, "10 00 10 00"),
                            Write(H_KEY_BLOCK, "18 00 10 00"), Write(H_CURRENT_APP, "00")));
    // Order is not checked here, only that each line was posted somewhere. The streamed line names
    // the one that is missing.
    const auto posted = driver.TakePosted();
    for (const char* line :
         {"LOG_INFO Reading CS Key block...", "LOG_INFO Bluetooth address: 11:22:33:44:55:66.",
          "LOG_STATUS Crystal trim: 0x1f.",
          "LOG_STATUS Identity Root: 0x1234abcd02010403060508070a090c0b",
          "LOG_STATUS Encryption Root: 0xbeefdead161518171a191c1b1e1d201f",
          "LOG_INFO Merging the image and key file...",
          "LOG_STATUS Current application position has been set successfully."}) {
        EXPECT_NE(std::find(posted.begin(), posted.end(), line), posted.end()) << line;
    }
    EXPECT_EQ(driver.Engine()->GetState(), CVornikOTA::ST_IDLE);
}

// The device starts in its bootloader without a battery service, so no battery read or battery
// notification setup is expected. The 45-byte image holds the values 1 to 45, so every byte can be
// recognised in the traced writes.
TEST_F(RunSequenceTest, BootloaderModeReadsIdentityAgainAndSendsTheImageInSwappedChunks) {
    peer.shape = PeerShape{.bootloader = true, .battery = false};
    std::string bytes;
    for (int i = 1; i <= 45; ++i) bytes += static_cast<char>(i);
    UseImage(bytes);
    Connect();

    // In bootloader mode each numbered key request is followed by a read of the data
    // characteristic. In application mode, only the requests were written.
    const auto identity = [](const std::string& request) {
        return std::vector<std::string>{Write(H_KEY_REQUEST, request), Read(H_DATA)};
    };
    // Control 02 opens the transfer and 04 closes it. Data goes out in 20-byte chunks with each
    // byte pair swapped, so 01 02 is sent as 02 01. The 5-byte tail ends in 0x2d, which has no
    // partner and stays in place.
    EXPECT_THAT(
        host.TakeCalls(),
        ElementsAreArray(Join(
            {kConnectCalls,
             {"VornikBleClientDiscoverDatabase(7)", Read(H_VERSION),
              Configure(H_CONTROL_CCCD, H_CONTROL, 1), Configure(H_DATA_CCCD, H_DATA, 1),
              Configure(H_SERVICE_CHANGED_CCCD, H_SERVICE_CHANGED, 2), Read(H_CURRENT_APP),
              Write(H_CURRENT_APP, "02")},
             identity("01"),
             identity("02"),
             identity("11"),
             identity("12"),
             {"VornikBleHostUpdateConnectionParams(00:02:5b:00:a5:a5, 6, 6, 0, 500, 65535, 65535)",
              Write(H_CONTROL, "02"),
              Write(H_DATA, "02 01 04 03 06 05 08 07 0a 09 0c 0b 0e 0d 10 0f 12 11 14 13"),
              Write(H_DATA, "16 15 18 17 1a 19 1c 1b 1e 1d 20 1f 22 21 24 23 26 25 28 27"),
              Write(H_DATA, "2a 29 2c 2b 2d"), Write(H_CONTROL, "04")}})));
    // Progress is the share of bytes sent, truncated: 20/45 is 44.4% and gives 44, 40/45 is 88.9%
    // and gives 88, and 45/45 gives 100.
    EXPECT_THAT(driver.progress, ElementsAre(44, 88, 100));
    EXPECT_EQ(driver.outcome, "EV_UPGRADE_STATUS STATUS_COMPLETE 100");
    const auto posted = driver.TakePosted();
    EXPECT_NE(std::find(posted.begin(), posted.end(), "EV_OTA_MODE 1"), posted.end());
    EXPECT_NE(std::find(posted.begin(), posted.end(),
                        "LOG_STATUS Setting the current application position to 2..."),
              posted.end());
}

// The version read returns 3, and with that version no call may touch the key request handle, yet
// the upgrade must still complete.
TEST_F(RunSequenceTest, OldBootloaderMergesTheKeptValuesWithoutAskingAgain) {
    peer.reads[H_VERSION] = {3};
    peer.shape = PeerShape{.bootloader = true, .battery = false};
    Connect();

    for (const auto& call : host.TakeCalls()) {
        // Scans every recorded call, including reads and configuration writes, and the streamed
        // call names the offender.
        EXPECT_EQ(call.find("(7, " + std::to_string(H_KEY_REQUEST)), std::string::npos) << call;
    }
    EXPECT_EQ(driver.outcome, "EV_UPGRADE_STATUS STATUS_COMPLETE 100");
}

}  // namespace
}  // namespace mirelo::test

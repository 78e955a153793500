#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ble/BLEInterface.h"
#include "core/ManualEventLoop.h"
#include "engine/bootloader/EngineDriver.h"
#include "engine/bootloader/FakePeer.h"
#include "engine/bootloader/KeyDatabasePath.h"
#include "support/FakeAesLibrary.h"
#include "support/FakeHost.h"
#include "support/FakeUserPrompts.h"
#include "support/SelfDispatchingInit.h"
#include "support/TempDir.h"
#include "support/TestAes.h"

namespace mirelo::test {

inline BleAddress PeerAddress() {
    BleAddress address;
    address.nap = 0x0002;
    address.uap = 0x5b;
    address.lap = 0x00a5a5;
    return address;
}

// The engine and the test driver over a connection manager on a FakeHost, with a FakePeer
// that behaves as a good bootloader device unless a test changes its tables: in application
// mode it notifies the requested identity value, in bootloader mode it holds it for a read,
// it restarts into its bootloader on the OTA mode command (or, without the key request
// characteristic, on application position 0), and it keeps the image data it is sent.
class FakeBootloaderTest : public ::testing::Test {
public:
    const std::vector<uint8_t> kAddress{0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    const std::vector<uint8_t> kTrim{0x1F, 0x00};
    const std::vector<uint8_t> kIdentityRoot{0x34, 0x12, 0xcd, 0xab, 1, 2,  3,  4,
                                             5,    6,    7,    8,    9, 10, 11, 12};
    const std::vector<uint8_t> kEncryptionRoot{0xEF, 0xBE, 0xAD, 0xDE, 21, 22, 23, 24,
                                               25,   26,   27,   28,   29, 30, 31, 32};

    FakeBootloaderTest()
        : ble(host, aes, prompts, BleInterfaceHooks{[](bool) { return true; }, [] {}}),
          driver(loop, ble, image, KeyDatabasePath()) {
        aes.routine = TestAesEncrypt;
    }

    void SetUp() override {
        ASSERT_EQ(test::InitSelfDispatching(ble), 0);
        host.ReportValue(HostMessageType::InitConfirm, 1);
        AdvertisingReport report;
        report.address = PeerAddress();
        report.name = "Peer";
        host.Report(HostMessageType::AdvertisingReport, report);
        UseImage(std::string("\x01\x02\x03\x04\x05", 5));
        peer.reads = {{H_BATTERY, {90}}, {H_VERSION, {5}}, {H_CURRENT_APP, {1}}};
        peer.statusOf = [this](uint16_t handle, const std::vector<uint8_t>& data) {
            return Status(handle, data);
        };
        peer.onWrite = [this](uint16_t handle, const std::vector<uint8_t>& data, uint16_t status) {
            if (status == 0) Behave(handle, data);
        };
        loop.RunUntilIdle();
        host.TakeCalls();
        driver.TakePosted();
    }

    void TearDown() override {
        loop.RunUntilIdle();
        EXPECT_EQ(host.Outstanding(), 0u);
    }

    void UseImage(const std::string& content) {
        image.SetPath(dir.Write("image.img", content).string());
    }

    // Connects as the controller does; the driver chooses the engine once connected.
    void Connect() {
        ASSERT_TRUE(ble.Connect(PeerAddress()));
        loop.RunUntilIdle();
    }

    // A write's status: a refusal listed for the handle and the first data byte (kAnyData: any
    // data), the verdict on a challenge answer, else 0.
    static constexpr int kAnyData = -1;
    uint16_t Status(uint16_t handle, const std::vector<uint8_t>& data) {
        for (const int first : {data.empty() ? kAnyData : data[0], kAnyData}) {
            const auto found = refuse.find({handle, first});
            if (found != refuse.end()) return found->second;
        }
        if (handle == H_DATA && challenge && data.size() == 16 && !challengeAnswered) {
            challengeAnswered = true;
            auto expected = *challenge;
            TestAesEncrypt(expected.data(), deviceKey.data());
            return std::equal(data.begin(), data.end(), expected.begin()) ? 0 : 3;
        }
        return 0;
    }

    // What a good device does after it confirmed a write with status 0.
    void Behave(uint16_t handle, const std::vector<uint8_t>& data) {
        if (handle == H_KEY_REQUEST && data.size() == 1) {
            if (data[0] == 0) {
                Restart();
            } else if (peer.shape.bootloader) {
                peer.reads[H_DATA] = IdentityValue(data[0]);
            } else {
                peer.Notify(H_DATA, IdentityValue(data[0]));
            }
        } else if (handle == H_CURRENT_APP && data == std::vector<uint8_t>{0} &&
                   !peer.shape.keyRequest) {
            Restart();
        } else if (handle == H_KEY_BLOCK && data.size() == 4) {
            const size_t offset = 2u * (data[0] | (data[1] << 8));
            const size_t length = data[2] | (data[3] << 8);
            const auto block = KeyBlock();
            if (offset + length <= block.size()) {
                peer.Notify(H_DATA, std::vector<uint8_t>(block.begin() + offset,
                                                         block.begin() + offset + length));
            }
        } else if (handle == H_DATA && peer.shape.bootloader) {
            received.push_back(data);
        }
    }

    std::vector<uint8_t> IdentityValue(uint8_t request) const {
        switch (request) {
            case 1:
                return kAddress;
            case 2:
                return kTrim;
            case 17:
                return kIdentityRoot;
            default:
                return kEncryptionRoot;
        }
    }

    // A key block laid out as version 2, least significant byte of each word first, that
    // reports `keyBlockVersion`.
    std::vector<uint8_t> KeyBlock() const {
        std::vector<uint8_t> block(64, 0xEE);
        block[0] = static_cast<uint8_t>(keyBlockVersion);
        block[1] = static_cast<uint8_t>(keyBlockVersion >> 8);
        std::copy(kAddress.begin(), kAddress.end(), block.begin() + 2 * 11);
        std::copy(kTrim.begin(), kTrim.end(), block.begin() + 2 * 14);
        std::copy(kIdentityRoot.begin(), kIdentityRoot.end(), block.begin() + 2 * 16);
        std::copy(kEncryptionRoot.begin(), kEncryptionRoot.end(), block.begin() + 2 * 24);
        return block;
    }

    // The device restarts into its bootloader: the link drops and it comes back with the
    // bootloader service, without the battery service.
    void Restart() {
        if (!restarts) return;
        peer.DropLink(0x13);
        peer.answerConnect = comesBack;
        peer.shape.bootloader = true;
        peer.shape.battery = false;
        peer.shape.keyRequest = true;
        peer.shape.keyBlock = false;
        if (challenge) peer.reads[H_DATA].assign(challenge->begin(), challenge->end());
    }

    // Runs the application-mode half: connect, identity values, switch, reconnection; stops
    // with the engine connected to the bootloader and everything settled.
    void RunApplicationHalf() {
        Connect();
        ASSERT_NE(driver.Engine(), nullptr);
        ASSERT_EQ(driver.Engine()->Mode(), OTA_MODE_BOOTLOADER);
        host.TakeCalls();
        driver.TakePosted();
    }

    ManualEventLoop loop;
    FakeHost host{loop};
    FakeAesLibrary aes;
    FakeUserPrompts prompts;
    CBLEInterface ble;
    TempDir dir;
    ImageFileHandler image{dir / "OTATmp.Img"};
    FakePeer peer{host};
    EngineDriver driver;
    std::vector<std::vector<uint8_t>> received;  // image data writes, in order
    uint16_t keyBlockVersion = 2;  // version 2: bdaddr at word 11, trim 14, roots 16 and 24
    bool restarts = true;          // the device restarts on the OTA mode command
    bool comesBack = true;         // and can be connected again afterwards
    std::map<std::pair<uint16_t, int>, uint16_t> refuse;  // see Status
    // The bootloader's challenge, answered with AES-128 under `deviceKey`; none by default.
    std::optional<std::array<uint8_t, 16>> challenge;
    std::array<uint8_t, 16> deviceKey{};
    bool challengeAnswered = false;
};

}  // namespace mirelo::test

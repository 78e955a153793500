#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ble/BLEInterface.h"
#include "core/BleAddress.h"
#include "core/ManualEventLoop.h"
#include "engine/bootloader/EngineDriver.h"
#include "engine/bootloader/KeyDatabasePath.h"
#include "image/ImageFileHandler.h"
#include "image/SampleImage.h"
#include "sim/BootloaderDevice.h"
#include "sim/SimHost.h"
#include "sim/SimKeyDatabase.h"
#include "support/FakeAesLibrary.h"
#include "support/FakeUserPrompts.h"
#include "support/TempDir.h"
#include "support/TestAes.h"

namespace mirelo::test {

// A whole upgrade as the tool runs it: the engine and the test driver over the connection
// manager on the simulated host, with one simulated bootloader device. The device writes what
// it received to a dump directory; the working copy is kept as it was when the transfer began.
class SimUpgradeTest : public ::testing::Test {
public:
    static constexpr const char* kRadioAddress = "00:02:5b:00:a5:a5";
    static constexpr uint64_t kPatienceMs = 120000;  // virtual time a run may take at most

    SimUpgradeTest() {
        settings.dumpDirectory = dir / "dump";
        std::filesystem::create_directories(settings.dumpDirectory);
        aes.routine = TestAesEncrypt;
        device.identity.address = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
        device.identity.crystalTrim = 0x1F;
        device.identity.identityRoot = {0x1111, 0x2222, 0x3333, 0x4444,
                                        0x5555, 0x6666, 0x7777, 0x8888};
        device.identity.encryptionRoot = {0x0102, 0x0304, 0x0506, 0x0708,
                                          0x090a, 0x0b0c, 0x0d0e, 0x0f10};
        device.expectsEeprom = true;
        UseImage(SampleImage::Eeprom(200, 7));
    }

    void UseImage(const std::string& content, const char* name = "image.img") {
        image.SetPath(dir.Write(name, content).string());
    }

    // Key block access with the layout of `version` from the project's key database.
    void UseKeyBlock(uint16_t version) {
        sim::SimKeyDatabase database;
        std::string error;
        ASSERT_TRUE(database.Load(KeyDatabasePath(), error)) << error;
        ASSERT_NE(database.Keys(version), nullptr);
        device.keyAccess = sim::BootloaderSettings::KeyAccess::KeyBlock;
        device.keyBlockVersion = version;
        device.keyLayout = *database.Keys(version);
    }

    // Starts the host with the device, scans until it is heard and connects to it as the
    // controller does; the driver then chooses the engine.
    void Start() {
        host = std::make_unique<sim::SimHost>(loop, settings);
        sim::PeripheralConfig config;
        ASSERT_TRUE(ParseAddressText(kRadioAddress, config.address));
        config.name = "Bootloader";
        radioAddress = config.address;
        host->AddDevice(config, std::make_unique<sim::BootloaderDevice>(device));
        ble = std::make_unique<CBLEInterface>(*host, aes, prompts,
                                              BleInterfaceHooks{[](bool) { return true; }, [] {}});
        driver = std::make_unique<EngineDriver>(loop, *ble, image, KeyDatabasePath());
        driver->challengeResponse = challengeResponse;
        driver->beforeTransfer = [this] {
            std::filesystem::copy_file(image.WorkingCopyPath(), dir / "sent.img",
                                       std::filesystem::copy_options::overwrite_existing);
        };
        uint32_t messageId = 0;
        ASSERT_EQ(ble->Init(
                      [this](uint32_t type, HostMessageContents contents) {
                          ble->HandleHostMessage(type, contents);
                      },
                      messageId, 0),
                  0);
        ASSERT_TRUE(loop.RunUntil([&] { return ble->State() == ConnectionState::Idle; }));
        ASSERT_TRUE(ble->StartScan());
        ASSERT_TRUE(loop.RunUntil([&] { return !ble->Devices().empty(); }));
        host->VornikBleHostStopLESearch();
        ASSERT_TRUE(ble->Connect(radioAddress));
    }

    // Runs until the run has ended, or until `patienceMs` of virtual time have passed.
    void RunToEnd(uint64_t patienceMs = kPatienceMs) {
        const uint64_t deadline = loop.Now() + patienceMs;
        loop.RunUntil([&] { return driver->Ended() || loop.Now() >= deadline; });
    }

    void Run() {
        Start();
        RunToEnd();
    }

    // What the device received in its last transfer, and its report of it.
    std::vector<uint8_t> Received() const {
        const std::string bytes = ReadFile(dir / "dump" / "00-02-5b-00-a5-a5.bin");
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
    nlohmann::json Report() const {
        return nlohmann::json::parse(ReadFile(dir / "dump" / "00-02-5b-00-a5-a5.json"));
    }

    // The working copy as it was when the transfer began, read as the engine reads it: 20-byte
    // chunks, each pair of bytes swapped.
    std::vector<uint8_t> SentCopy() {
        ImageFileHandler reader(dir / "reader.img");
        reader.SetPath((dir / "sent.img").string());
        EXPECT_TRUE(reader.Prepare());
        std::vector<uint8_t> bytes;
        uint8_t chunk[CVornikOTA::kChunkSize];
        for (size_t n; (n = reader.Read(chunk, sizeof chunk)) > 0;) {
            for (size_t i = 1; i < n; i += 2) std::swap(chunk[i - 1], chunk[i]);
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

    size_t Count(const std::string& line) const {
        return static_cast<size_t>(std::count(driver->posted.begin(), driver->posted.end(), line));
    }

    ManualEventLoop loop;
    TempDir dir;
    sim::SimHostSettings settings;
    sim::BootloaderSettings device;
    bool challengeResponse = false;
    std::unique_ptr<sim::SimHost> host;
    FakeAesLibrary aes;
    FakeUserPrompts prompts;
    std::unique_ptr<CBLEInterface> ble;
    ImageFileHandler image{dir / "OTATmp.Img"};
    std::unique_ptr<EngineDriver> driver;
    BleAddress radioAddress;
};

}  // namespace mirelo::test

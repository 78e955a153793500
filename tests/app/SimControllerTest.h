#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "app/ControllerHarness.h"
#include "image/SampleImage.h"
#include "sim/SimPeripheral.h"
#include "sim/SimRadio.h"

namespace mirelo::test {

// The project's key database, for the fleets' key-block devices.
inline std::string SourceKeyDatabase() { return MIRELO_KEY_DATABASE; }

// The controller on the simulated radio, with a fleet each test writes.
class SimControllerTest : public ::testing::Test, protected ControllerHarness {
protected:
    ~SimControllerTest() override { dlg.reset(); }

    // Builds the radio with `fleetJson` (a fleet file's text), starts the controller on it and
    // lets the host become ready.
    void Boot(const std::string& fleetJson) {
        keyDatabase = SourceKeyDatabase();
        sim::SimOptions options;
        options.fleetFile = dir.Write("fleet.json", fleetJson);
        options.dumpDirectory = dir / "dump";
        options.dataDirectory = dir / "data";
        std::filesystem::create_directories(options.dumpDirectory);
        std::string error;
        radio = sim::SimRadio::Create(loop, options, error);
        ASSERT_TRUE(radio) << error;
        Create(radio->Host(), radio->Dongle());
        radio->Dongle().SetDeviceChangeHandler(
            [this](uint32_t code) { dlg->OnDeviceChange(code); });
        radio->Dongle().SetPowerHandler([this](uint32_t code) { dlg->OnPowerBroadcast(code); });
        ASSERT_TRUE(dlg->OnInitDialog());
        loop.AdvanceBy(200);
        ASSERT_FALSE(dlg->HardwareNotReady());
        TakeLogs();
        TakeReplies();
    }

    // Writes a sample image of the kind ("eeprom", "flash", "raw") and chooses it.
    std::string ChooseSample(const std::string& kind) {
        const std::string content = kind == "eeprom"  ? SampleImage::Eeprom(256, 1)
                                    : kind == "flash" ? SampleImage::Flash(512, 2)
                                                      : SampleImage::Raw(1024, 3);
        const auto path = dir.Write("sample-" + kind + ".img", content).string();
        dlg->SetImagePath(path);
        return path;
    }

    // Scans until `name` is listed, then selects it.
    void ScanAndSelect(const std::string& name) {
        dlg->ToggleScan();
        ASSERT_TRUE(loop.RunUntil([&] { return dlg->SelectDeviceByText(name); }));
        TakeLogs();
    }

    // Runs the loop until the window is back to idle after a run (Select enabled again and no
    // run in progress), at most `ms` of virtual time.
    void RunUntilIdleWindow(uint64_t ms = 120000) {
        const uint64_t end = loop.Now() + ms;
        loop.RunUntil([&] {
            return loop.Now() >= end || (!dlg->UpgradeInProgress() && Enabled(IDC_SELECT_IMAGE) &&
                                         dlg->BleInterface()->State() == ConnectionState::Idle);
        });
        loop.RunUntilIdle();  // the records posted last
    }

    sim::SimPeripheral& Device(const std::string& name) {
        for (const auto& device : radio->LocalHost()->Devices()) {
            if (device->Config().name == name) return *device;
        }
        throw std::runtime_error("no device " + name);
    }

    std::unique_ptr<sim::SimRadio> radio;
};

}  // namespace mirelo::test

// A whole upgrade by the controller in this process on a device of another loop's fleet, as a
// worker runs one on the shared air.

#include <gtest/gtest.h>

#include <sstream>

#include "app/FixedWallClock.h"
#include "app/MemoryInstanceLock.h"
#include "app/MemorySettingsStore.h"
#include "app/OTAUpdateToolDlg.h"
#include "app/OneShotUpdate.h"
#include "image/SampleImage.h"
#include "remote_host/HostServerThread.h"
#include "sim/FleetFile.h"
#include "sim/SimHost.h"
#include "sim/SimRadio.h"
#include "support/FakeAesLibrary.h"
#include "support/FakeUserPrompts.h"
#include "support/TempDir.h"

namespace mirelo::test {
namespace {

TEST(RemoteUpgradeTest, TheControllerUpgradesADeviceOfTheServedFleet) {
    TempDir dir;
    // The factory ignores the adapter name and gives every client a host with the default fleet,
    // so the device named in the request below must be part of that fleet.
    HostServerThread server(
        [](EventLoop& serverLoop, const std::string&) {
            sim::Fleet fleet;
            std::string error;
            EXPECT_TRUE(sim::FleetFile::Parse(sim::FleetFile::DefaultText(), "fleet", fleet, error))
                << error;
            auto host = std::make_unique<sim::SimHost>(serverLoop, fleet.host);
            for (auto& device : fleet.devices) {
                host->AddDevice(std::move(device.config), std::move(device.model));
            }
            return host;
        },
        dir.Path());

    PollEventLoop loop;
    sim::SimOptions options;
    options.dataDirectory = dir / "data";
    options.airSocket = server.SocketPath();
    options.adapter = "sim0";
    std::string error;
    // The radio reaches that host through the server's socket, so the dialog talks to a host
    // running on the server's thread.
    auto radio = sim::SimRadio::Create(loop, options, error);
    ASSERT_TRUE(radio) << error;

    FakeAesLibrary aes;
    FakeUserPrompts prompts;
    MemorySettingsStore settings;
    std::set<std::string> heldLocks;
    MemoryInstanceLock instanceLock{heldLocks};
    FixedWallClock clock;
    // The dialog's host and dongle come from the radio, and the rest are in-memory fakes.
    AppServices services{loop,    radio->Host(), aes,          radio->Dongle(),
                         prompts, settings,      instanceLock, clock};
    services.logDirectory = dir.Path();
    services.workingCopy = dir / "work.img";
    services.keyDatabase = MIRELO_KEY_DATABASE;
    auto dlg = std::make_unique<COTAUpdateToolDlg>(services, "3, 0, 0, 5");
    ASSERT_TRUE(dlg->OnInitDialog());

    std::ostringstream err;
    UpdateRequest request;
    request.device = "00:02:5b:00:a5:a5";
    request.image = dir.Write("image.img", SampleImage::Eeprom(256, 1)).string();
    request.scanSeconds = 5;
    request.timeoutSeconds = 30;
    // Run returns 0 on success. What it writes goes to err, which is shown if either check fails.
    EXPECT_EQ(OneShotUpdate(*dlg, loop, OneShotOutput{err}).Run(request), 0) << err.str();
    EXPECT_NE(err.str().find("Mirelo Tag 1 (00:02:5b:00:a5:a5) updated in "), std::string::npos)
        << err.str();
    // Destroys the dialog while the services, radio and server it was given still exist.
    dlg.reset();
}

}  // namespace
}  // namespace mirelo::test

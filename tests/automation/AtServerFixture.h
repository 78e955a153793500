#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/FixedWallClock.h"
#include "app/MemoryInstanceLock.h"
#include "app/MemorySettingsStore.h"
#include "app/OTAUpdateToolDlg.h"
#include "automation/AtClient.h"
#include "automation/AtServer.h"
#include "automation/WakingLoop.h"
#include "image/SampleImage.h"
#include "sim/PairingStore.h"
#include "sim/SimRadio.h"
#include "support/FakeAesLibrary.h"
#include "support/FakeUserPrompts.h"
#include "support/TempDir.h"

namespace mirelo::test {

// One device of each kind, two plain devices named alike and one that never answers a
// connection attempt.
inline constexpr const char* kFleet = R"({"devices": [
  {"name": "Tag", "address": "00:02:5b:00:a5:a5", "type": "bootloader", "keyAccess": "request",
   "expectsEeprom": true},
  {"name": "Headset", "address": "00:02:5b:00:b1:01", "type": "vmupgrade"},
  {"name": "Twin", "address": "00:02:5b:00:c2:01", "type": "plain"},
  {"name": "Twin", "address": "00:02:5b:00:c2:02", "type": "plain"},
  {"name": "Keyboard", "address": "00:02:5b:00:d3:01", "type": "keyboard"},
  {"name": "Silent", "address": "00:02:5b:00:e4:01", "type": "plain", "connectSilent": true}
]})";
inline constexpr size_t kFleetSize = 6;

// The controller on the simulated radio with the AT server on a free port of 127.0.0.1, and a
// client connected to it. The test thread runs the loop; the server thread hands its controller
// work to it.
class AtServerTest : public ::testing::Test {
protected:
    // The controller first, while the server, the radio and the loop still exist.
    ~AtServerTest() override {
        client.reset();
        dlg.reset();
    }

    // Starts the tool on `fleet`; the devices in `paired` have stored pairings.
    void Boot(const std::string& fleet = kFleet,
              const std::vector<PairedDeviceRecord>& paired = {}) {
        sim::SimOptions options;
        options.fleetFile = dir.Write("fleet.json", fleet);
        options.dumpDirectory = dir / "dump";
        options.dataDirectory = dir / "data";
        options.speed = speed;
        std::filesystem::create_directories(options.dumpDirectory);
        std::filesystem::create_directories(options.dataDirectory);
        sim::PairingStore store(sim::SimRadio::PairingStoreFile(options.dataDirectory, "SIM0001"));
        for (const auto& record : paired) store.Put(record);
        std::string error;
        radio = sim::SimRadio::Create(loop, options, error);
        ASSERT_TRUE(radio) << error;

        AppServices services{loop,    radio->Host(), aes,          radio->Dongle(),
                             prompts, settings,      instanceLock, clock};
        services.logDirectory = dir.Path();
        services.workingCopy = dir / "OTATmp.Img";
        services.keyDatabase = MIRELO_KEY_DATABASE;
        services.automation = &server;
        dlg = std::make_unique<COTAUpdateToolDlg>(services, "3, 0, 0, 5");
        ASSERT_TRUE(dlg->OnInitDialog());
        loop.AdvanceBy(200);
        ASSERT_FALSE(dlg->HardwareNotReady());
        ASSERT_NE(server.Port(), 0);
        client = Connect();
    }

    std::unique_ptr<AtClient> Connect() {
        auto connected = std::make_unique<AtClient>(server.Port());
        EXPECT_TRUE(connected->Connected());
        return connected;
    }

    // Runs the tasks the loop has now (no virtual time passes) until `done`, waking for the
    // server thread's hand-overs and for data on `on`; false after 10 s of real time, which
    // only a hang takes.
    bool Await(AtClient& on, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            loop.ClearWake();
            loop.RunUntilIdle();
            on.Read();
            if (done()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd waits[] = {{on.Fd(), POLLIN, 0}, {loop.WakeFd(), POLLIN, 0}};
            ::poll(waits, 2, static_cast<int>(left.count()));
        }
    }

    // The next line on `on`, waiting as Await does; "<none>" when none came.
    std::string NextLine(AtClient& on) {
        std::optional<std::string> line;
        Await(on, [&] { return (line = on.TakeLine()).has_value() || on.ClosedByServer(); });
        return line.value_or("<none>");
    }

    // Sends `command` and answers the line that came back.
    std::string Command(const std::string& command) {
        EXPECT_TRUE(client->Send(command));
        return NextLine(*client);
    }

    // Runs the loop on virtual time until `done`, at most `ms`; what `done` answers then.
    bool RunLoopUntil(const std::function<bool()>& done, uint64_t ms = 600000) {
        const uint64_t end = loop.Now() + ms;
        loop.RunUntil([&] { return done() || loop.Now() >= end; });
        return done();
    }

    // The lines on `on` up to and including `last`, waiting as Await does.
    std::vector<std::string> LinesUntil(AtClient& on, const std::string& last) {
        std::vector<std::string> lines;
        Await(on, [&] {
            while (auto line = on.TakeLine()) {
                lines.push_back(*line);
                if (*line == last) return true;
            }
            return on.ClosedByServer();
        });
        return lines;
    }

    const std::string& Text(int id) const { return dlg->Model().Control(id).text; }
    bool Enabled(int id) const { return dlg->Model().Control(id).enabled; }

    // Scans until every device of the fleet is listed.
    void ScanAll() {
        ASSERT_EQ(Command("AT+SCAN=1"), "OK");
        ASSERT_TRUE(RunLoopUntil([&] { return dlg->Model().Rows().size() >= kFleetSize; }));
    }

    // Writes a sample image of the kind ("eeprom", or "flash" of `words`) and answers its path.
    std::string Sample(const std::string& kind, uint32_t words = 512) {
        const std::string content =
            kind == "eeprom" ? SampleImage::Eeprom(256, 1) : SampleImage::Flash(words, 2);
        return dir.Write("sample-" + kind + ".img", content).string();
    }

    double speed = 1.0;  // the simulated link's, for the next Boot
    WakingLoop loop;
    FakeAesLibrary aes;
    FakeUserPrompts prompts;
    MemorySettingsStore settings;
    std::set<std::string> heldLocks;
    MemoryInstanceLock instanceLock{heldLocks};
    FixedWallClock clock;
    TempDir dir;
    std::unique_ptr<sim::SimRadio> radio;
    CAtServer server{loop, prompts, clock, AtServerOptions{0, "127.0.0.1"}};
    std::unique_ptr<COTAUpdateToolDlg> dlg;
    std::unique_ptr<AtClient> client;
};

}  // namespace mirelo::test

// The tool's command line as scripts and people meet it: the built program run as a child
// process on the simulated radio, with HOME, the runtime and temporary directories of its own.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/CommandLineFixture.h"

namespace mirelo::test {
namespace {

TEST_F(CommandLineTest, ExitStatuses) {
    dir.Write("text.img", "hello\n");
    std::filesystem::create_directories(dir / "folder");
    const std::string eeprom = kSamples + "/sample-eeprom.img";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string text;  // in stdout or stderr
    } cases[] = {
        {{"-V"}, 0, "mirelo-ota 3.0.0.5"},
        {{"update", "--help"}, 0, "130  interrupted (SIGINT); 143 terminated (SIGTERM)"},
        {{"update", "--image", eeprom, "--device", "00:02:5B:00:A5:A5", "--sim-speed", "0"},
         0,
         "Mirelo Tag 1 (00:02:5b:00:a5:a5) updated in "},
        {{"scan", "--seconds", "1", "--json", "--sim-speed", "0"},
         0,
         R"({"address":"00:02:5b:00:a5:a5","name":"Mirelo Tag 1","paired":false,"rssi":null,"schema":1})"},
        {{"update", "--image", "text.img", "--device", "Mirelo Tag 1"},
         1,
         "holds no valid image record"},
        {{"updte"}, 2, "\"updte\" was not understood; did you mean \"update\"?"},
        {{"update", "--imag", eeprom, "--device", "X"},
         2,
         "\"--imag\" was not understood; did you mean \"--image\"?"},
        {{"update", "--image", "folder", "--device", "X"}, 2, "--image: folder: is a directory"},
        {{},
         2,
         "No display found (DISPLAY and WAYLAND_DISPLAY are unset). Use --headless, update "
         "or --demo."},
        {{"update", "--image", eeprom, "--device", "Nobody", "--scan-seconds", "1"},
         3,
         "Device \"Nobody\" was not found. Devices heard: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(window)" : c.args.front() + " " + c.args.back());
        auto tool = Start(c.args);
        EXPECT_EQ(tool->Wait(kExitTimeoutMs), c.status);
        EXPECT_NE((tool->Out() + tool->Err()).find(c.text), std::string::npos)
            << tool->Out() << tool->Err();
    }
}

TEST_F(CommandLineTest, ASecondCopyExitsWithFourAndNamesTheLock) {
    auto first = Start({"--headless", "--at-port", "0"});
    ASSERT_TRUE(first->ReadUntil(
        [](const std::string& out, const std::string&) {
            return out.find("Hardware is ready.") != std::string::npos;
        },
        kExitTimeoutMs));
    auto second = Start({"update", "--image", kSamples + "/sample-eeprom.img", "--device", "X"});
    EXPECT_EQ(second->Wait(kExitTimeoutMs), 4);
    EXPECT_NE(second->Err().find("its lock is " + dir.Path().string() + "/"), std::string::npos)
        << second->Err();
    // A batch holds only the lock of its adapter, here a simulated radio of its own: it runs
    // beside the first copy (and finds no unit in its empty fleet).
    const auto empty = dir.Write("empty.json", R"({"devices": []})").string();
    auto batch =
        Start({"batch", "--image", kSamples + "/sample-eeprom.img", "--all", "--idle-seconds", "1",
               "--sim-speed", "0", "--sim-devices", empty, "--db", (dir / "history.db").string()});
    EXPECT_EQ(batch->Wait(kExitTimeoutMs), 3) << batch->Err();
    first->Stop();
}

// SIGINT and SIGTERM mid-transfer: the run is aborted (its outcome logged), the working copy is
// removed with its private directory and the status tells the signal.
TEST_F(CommandLineTest, AStopSignalAbortsTheRunAndRemovesTheWorkingCopy) {
    const auto fleet = dir.Write("fleet.json", kSlowFleet).string();
    // The run's private directories in the temporary directory, and whether each holds a copy.
    const auto privateDirectories = [this] {
        std::vector<bool> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
            if (entry.is_directory() &&
                entry.path().filename().string().rfind("mirelo-ota-", 0) == 0) {
                found.push_back(std::filesystem::exists(entry.path() / "OTATmp.Img"));
            }
        }
        return found;
    };
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        auto tool = Start({"update", "--image", kSamples + "/sample-flash.xuv", "--device", "Dev",
                           "--sim-devices", fleet});
        ASSERT_TRUE(tool->ReadUntil(
            [](const std::string&, const std::string& err) {
                return err.find("UPGRADE_PROGRESS=") != std::string::npos;
            },
            kExitTimeoutMs))
            << tool->Err();
        ASSERT_EQ(privateDirectories(), std::vector<bool>{true});
        ::kill(tool->Pid(), signal);
        EXPECT_EQ(tool->Wait(kExitTimeoutMs), 128 + signal);
        const std::string name = signal == SIGINT ? "SIGINT" : "SIGTERM";
        EXPECT_NE(tool->Err().find("Interrupted by " + name + ": the run was aborted.\n"),
                  std::string::npos)
            << tool->Err();
        EXPECT_NE(tool->Out().find("Interrupted by " + name), std::string::npos);
        EXPECT_TRUE(privateDirectories().empty());
    }
}

TEST_F(CommandLineTest, ARunWithoutProgressEndsAfterItsTimeout) {
    const auto fleet = dir.Write("fleet.json", R"({"devices": [{"name": "Dev",
        "address": "00:02:5b:00:b1:01", "type": "vmupgrade",
        "faults": {"noAnswer": {"step": "data", "offset": 1000}}}]})");
    const auto start = std::chrono::steady_clock::now();
    auto tool = Start({"update", "--image", kSamples + "/sample-flash.xuv", "--device", "Dev",
                       "--sim-devices", fleet.string(), "--timeout", "2"});
    EXPECT_EQ(tool->Wait(kExitTimeoutMs + 30000), 1);
    EXPECT_NE(tool->Err().find("No progress for 2 s: the run was aborted.\n"), std::string::npos)
        << tool->Err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40));
}

TEST_F(CommandLineTest, UpdateLeavesTheSettingsFileAsItFoundIt) {
    auto tool = Start({"update", "--image", kSamples + "/sample-flash.xuv", "--device",
                       "Mirelo Headset", "--sim-speed", "0", "--challenge-key",
                       "00112233445566778899aabbccddeeff", "--min-voltage", "3000"});
    EXPECT_EQ(tool->Wait(kExitTimeoutMs), 0) << tool->Err();
    EXPECT_FALSE(std::filesystem::exists(dir / "config")) << "settings were written";
    EXPECT_FALSE(std::filesystem::exists(dir / ".config")) << "settings were written";
}

// The bar as a person sees it: the tool in a terminal (tmux), the screen read back.
TEST_F(CommandLineTest, TheBarKeepsALineOfItsOwnAndEndsWithASummary) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is missing";
    const auto fleet = dir.Write("fleet.json", kSlowFleet).string();
    const std::string session = "mirelo-cli-" + std::to_string(::getpid());
    const std::string socket = (dir / "tmux.sock").string();
    std::string command = "env";
    for (const auto& [name, value] : Options().environment)
        command += " " + name + "='" + value + "'";
    command += std::string(" ") + MIRELO_OTA_EXECUTABLE + " update --image " + kSamples +
               "/sample-flash.xuv --device Dev --sim-devices " + fleet + "; echo EXIT=$?; sleep 30";
    const std::string tmux = "tmux -S " + socket;
    ASSERT_EQ(
        std::system(
            (tmux + " new-session -d -x 100 -y 50 -s " + session + " \"" + command + "\"").c_str()),
        0);
    std::string screen;
    bool barSeen = false;
    for (int i = 0; i < 300 && screen.find("EXIT=") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string capture = (dir / "screen.txt").string();
        std::system((tmux + " capture-pane -p -t " + session + " > " + capture).c_str());
        std::ifstream in(capture);
        screen.assign(std::istreambuf_iterator<char>(in), {});
        // While the transfer runs, the bar starts its own line and shares it with no log
        // line. A capture may catch the bar half redrawn, so only a whole one counts as seen.
        if (screen.find("EXIT=") != std::string::npos) continue;
        for (size_t bar = screen.find("Dev (00:02:5b:00:b1:01) ["); bar != std::string::npos;
             bar = screen.find("Dev (00:02:5b:00:b1:01) [", bar + 1)) {
            const auto lineStart = screen.rfind('\n', bar);
            const auto lineEnd = screen.find('\n', bar);
            const std::string line = screen.substr(bar, lineEnd - bar);
            EXPECT_EQ(lineStart == std::string::npos ? bar : lineStart + 1, bar) << screen;
            EXPECT_EQ(line.find("Status:"), std::string::npos) << screen;
            barSeen = barSeen || line.find(" B/s ") != std::string::npos;
        }
    }
    std::system((tmux + " kill-server").c_str());
    EXPECT_TRUE(barSeen) << screen;
    EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Dev (00:02:5b:00:b1:01) updated in "), std::string::npos) << screen;
    // The bar was cleared before the summary line.
    EXPECT_EQ(screen.find("] 100%"), std::string::npos) << screen;
}

}  // namespace
}  // namespace mirelo::test

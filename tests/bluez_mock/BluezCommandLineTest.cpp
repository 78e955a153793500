// The command lines that `--backend bluez` refuses, and an unknown backend: exit 2 with the
// reason on stderr, before any bus is touched (the bus address given leads nowhere).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bluez_mock/ChildProcess.h"
#include "support/TempDir.h"

namespace mirelo::test {
namespace {

// Fifteen seconds for the child to exit before Wait gives up.
constexpr uint32_t kExitTimeoutMs = 15000;

// Every row must exit with code 2, contain its message on stderr and print nothing on stdout.
TEST(BluezCommandLineTest, RefusesWhatOnlyTheSimulatedRadioDoes) {
    // The temporary directory is HOME and the working directory, so the runs share no user files.
    TempDir dir;
    // The update row names an existing sample image, so --sim-speed is the only part of that row
    // left to refuse.
    const std::string image = std::string(MIRELO_SAMPLES_DIR) + "/sample-eeprom.img";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--backend", "bluez", "--demo"},
         "--demo works with the simulated radio only, not with --backend bluez\n"},
        {{"--backend", "bluez", "--sim-speed", "0"},
         "--sim-speed works with the simulated radio only, not with --backend bluez\n"},
        {{"update", "--backend", "bluez", "--sim-speed", "0", "--image", image, "--device",
          "Mirelo Tag 1"},
         "--sim-speed works with the simulated radio only, not with --backend bluez\n"},
        {{"--backend", "nonsense"}, "--backend: nonsense not in {sim,bluez}"},
    };
    for (const auto& c : cases) {
        // argv[0] is the tool's path, followed by the row's arguments.
        std::vector<std::string> argv{MIRELO_OTA_EXECUTABLE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Each row's last argument differs, so it identifies a failing row.
        SCOPED_TRACE(argv.back());
        ChildProcess::Options options;
        options.environment = {
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
            {"HOME", dir.Path().string()},
            {"QT_QPA_PLATFORM", "offscreen"}};
        options.workingDirectory = dir.Path();
        ChildProcess tool(argv, options);
        EXPECT_EQ(tool.Wait(kExitTimeoutMs), 2);
        // A substring match, so other stderr text is allowed; on failure the whole stderr is
        // printed.
        EXPECT_NE(tool.Err().find(c.message), std::string::npos) << tool.Err();
        EXPECT_EQ(tool.Out(), "");
    }
}

}  // namespace
}  // namespace mirelo::test

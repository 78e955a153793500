#pragma once

// The tool's command line as scripts and people meet it: the built program run as a child
// process on the simulated radio, with HOME, the runtime and temporary directories of its own.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bluez_mock/ChildProcess.h"
#include "support/TempDir.h"

namespace mirelo::test {

inline constexpr uint32_t kExitTimeoutMs = 30000;
inline const std::string kSamples = MIRELO_SAMPLES_DIR;

// A fleet of one VM-upgrade device that answers slowly, so that a run lasts a few seconds.
inline constexpr const char* kSlowFleet =
    R"({"devices": [{"name": "Dev", "address": "00:02:5b:00:b1:01", "type": "vmupgrade",
        "faults": {"slowMs": 20}}]})";

// The objects of a program's JSON lines, one per line.
inline std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

class CommandLineTest : public ::testing::Test {
protected:
    ChildProcess::Options Options() const {
        ChildProcess::Options options;
        options.environment = {{"HOME", dir.Path().string()},
                               {"XDG_RUNTIME_DIR", dir.Path().string()},
                               {"XDG_CONFIG_HOME", (dir / "config").string()},
                               {"XDG_DATA_HOME", (dir / "data").string()},
                               {"TMPDIR", dir.Path().string()},
                               {"DISPLAY", ""},
                               {"WAYLAND_DISPLAY", ""},
                               {"QT_QPA_PLATFORM", ""}};
        options.workingDirectory = dir.Path();
        return options;
    }

    std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args) {
        std::vector<std::string> argv{MIRELO_OTA_EXECUTABLE};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>(argv, Options());
    }

    TempDir dir;
};

}  // namespace mirelo::test

// The simulated radio as the command line makes it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "core/ManualEventLoop.h"
#include "sim/SimPeripheral.h"
#include "sim/SimRadio.h"
#include "support/TempDir.h"

using namespace mirelo;
using namespace mirelo::sim;
using mirelo::test::TempDir;

namespace {

// The key database path lies two directories below the repository root, which holds
// data/cskey_db.xml.
const std::filesystem::path kRepository =
    std::filesystem::path(MIRELO_KEY_DATABASE).parent_path().parent_path();

// Runs in `directory` while it lives: the key database is looked for in the working directory.
class WorkingDirectory {
public:
    // The previous directory is kept so that the destructor can return to it, even when an ASSERT
    // leaves the test early.
    explicit WorkingDirectory(const std::filesystem::path& directory)
        : m_previous(std::filesystem::current_path()) {
        std::filesystem::current_path(directory);
    }
    ~WorkingDirectory() { std::filesystem::current_path(m_previous); }

private:
    std::filesystem::path m_previous;
};

}  // namespace

TEST(SimRadioTest, TheBuiltInFleetWithThePairingsOfItsDongle) {
    TempDir dir;
    std::filesystem::copy_file(kRepository / "data" / "cskey_db.xml", dir / "cskey_db.xml");
    // The pairing file is named after the dongle serial SIM0001, the same form PairingStoreFile
    // builds.
    dir.Write("sim-pairings-SIM0001.json",
              R"({"pairings": [{"address": "00:02:5b:00:d3:01", "name": "Mirelo Keyboard"}]})");
    ManualEventLoop loop;
    SimOptions options;
    options.dataDirectory = dir.Path();
    std::string error;
    WorkingDirectory inside(dir.Path());
    const auto radio = SimRadio::Create(loop, options, error);
    ASSERT_TRUE(radio) << error;
    // The built-in fleet holds five devices; the fifth has appearance 961.
    EXPECT_EQ(radio->LocalHost()->Devices().size(), 5u);
    EXPECT_EQ(radio->LocalHost()->Devices()[4]->Config().appearance, 961);
    EXPECT_EQ(radio->LocalHost()->Pairings().Records().size(), 1u);
    EXPECT_EQ(radio->Dongle().Current().serial, "SIM0001");
}

TEST(SimRadioTest, RefusesANegativeSpeedAndAFleetFileItCannotUse) {
    ManualEventLoop loop;
    TempDir dir;
    std::string error;
    SimOptions options;
    options.dataDirectory = dir.Path();
    // A negative speed is refused before the fleet is read.
    options.speed = -1;
    EXPECT_FALSE(SimRadio::Create(loop, options, error));
    EXPECT_EQ(error, "--sim-speed: expected a number of 0 or more");

    options.speed = 0;
    // The only device has no address; the error names the file and counts devices from 1.
    options.fleetFile = dir.Write("fleet.json", R"({"devices": [{"type": "plain"}]})");
    EXPECT_FALSE(SimRadio::Create(loop, options, error));
    EXPECT_EQ(error, options.fleetFile.string() + ": device 1: address: missing");
}

TEST(SimRadioTest, PairingsLiveInTheUsersDataDirectory) {
    // The value is copied because the pointer from getenv may not stay valid after setenv.
    const char* saved = std::getenv("XDG_DATA_HOME");
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(SimRadio::DefaultDataDirectory(), "/data/home/mirelo-ota");
    ::unsetenv("XDG_DATA_HOME");
    // The HOME fallback is checked only where HOME is set.
    if (const char* home = std::getenv("HOME")) {
        EXPECT_EQ(SimRadio::DefaultDataDirectory(),
                  std::filesystem::path(home) / ".local/share/mirelo-ota");
    }
    // The variable is put back only if it was set before; otherwise it stays unset.
    if (saved) ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
    EXPECT_EQ(SimRadio::PairingStoreFile("/d", "LAB-7"), "/d/sim-pairings-LAB-7.json");
}

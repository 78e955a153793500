#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/EventLoop.h"
#include "sim/SimDongle.h"
#include "sim/SimHost.h"

namespace mirelo::sim {

// What the command line says about the simulated radio.
struct SimOptions {
    std::filesystem::path fleetFile;      // --sim-devices; empty: the built-in fleet
    std::filesystem::path dumpDirectory;  // --sim-dump; empty: nothing is written
    double speed = 1.0;                   // --sim-speed; 0: no link latency
    // Where the pairing stores live; empty: DefaultDataDirectory().
    std::filesystem::path dataDirectory;
};

// The simulated radio as the tool gets it: the host with the fleet's devices, and the dongle.
class SimRadio {
public:
    // Reads the fleet and builds both; nullptr with the reason in `error` for a refused fleet
    // file or a negative speed.
    static std::unique_ptr<SimRadio> Create(EventLoop& loop, const SimOptions& options,
                                            std::string& error);

    SimHost& Host() { return *m_host; }
    SimDongle& Dongle() { return *m_dongle; }

    // $XDG_DATA_HOME/mirelo-ota, else ~/.local/share/mirelo-ota; empty without either
    // variable (pairings then live only as long as the tool).
    static std::filesystem::path DefaultDataDirectory();
    // The pairing store file of the dongle with `serial` in `dataDirectory`.
    static std::filesystem::path PairingStoreFile(const std::filesystem::path& dataDirectory,
                                                  const std::string& serial);

private:
    SimRadio() = default;

    std::unique_ptr<SimDongle> m_dongle;
    std::unique_ptr<SimHost> m_host;
};

}  // namespace mirelo::sim

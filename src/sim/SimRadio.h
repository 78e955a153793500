#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/EventLoop.h"
#include "sim/RemoteHost.h"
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
    // The socket of a host server in another process that holds the devices; empty: the
    // devices live in this process. With it, the host is that server's host for `adapter`.
    std::filesystem::path airSocket;
    std::string adapter;
};

// The simulated radio as the tool gets it: the host with the fleet's devices, and the dongle.
// With an air socket the devices live in the server's process and the host here is its
// client; the dongle stays local, and the server's word that the adapter is gone unplugs it.
class SimRadio {
public:
    // Reads the fleet and builds both; nullptr with the reason in `error` for a refused fleet
    // file, a negative speed, or a host server that cannot be reached or refuses the adapter.
    static std::unique_ptr<SimRadio> Create(EventLoop& loop, const SimOptions& options,
                                            std::string& error);

    MireloHost& Host() { return m_remote ? static_cast<MireloHost&>(*m_remote) : *m_host; }
    // The host that holds the fleet's devices in this process; nullptr with an air socket.
    SimHost* LocalHost() { return m_host.get(); }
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
    std::unique_ptr<RemoteHost> m_remote;  // destroyed before the dongle it unplugs
};

}  // namespace mirelo::sim

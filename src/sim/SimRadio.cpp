/*
 * Builds the simulated radio from the command-line options. The fleet is loaded, its host gets a
 * pairing store file named by the dongle's serial, and the dongle is created. Then it either
 * connects a client of a remote host server or gives a local SimHost every fleet device.
 */
#include "sim/SimRadio.h"

#include <cstdlib>

#include "sim/SimFleet.h"

namespace mirelo::sim {

std::unique_ptr<SimRadio> SimRadio::Create(EventLoop& loop, const SimOptions& options,
                                           std::string& error) {
    Fleet fleet;
    if (!LoadSimFleet(options, fleet, error)) return nullptr;

    const auto dataDirectory =
        options.dataDirectory.empty() ? DefaultDataDirectory() : options.dataDirectory;
    if (!dataDirectory.empty()) {
        fleet.host.pairingStoreFile = PairingStoreFile(dataDirectory, fleet.dongle.serial);
    }

    std::unique_ptr<SimRadio> radio(new SimRadio);
    // On a shared air the adapter is pulled out by the air, which names the one it pulls.
    if (!options.airSocket.empty()) fleet.dongle.unplugAfterMs.reset();
    radio->m_dongle = std::make_unique<SimDongle>(loop, fleet.dongle);
    if (!options.airSocket.empty()) {
        radio->m_remote = RemoteHost::Connect(loop, options.airSocket, options.adapter, error);
        if (!radio->m_remote) {
            error = "cannot use the simulated air: " + error;
            return nullptr;
        }
        // The raw dongle pointer stays valid because m_remote is declared after m_dongle and so is
        // destroyed first.
        radio->m_remote->SetAdapterGoneHandler(
            [dongle = radio->m_dongle.get()] { dongle->Unplug(); });
        // This path returns before a local host is built, so the fleet's devices go unused and
        // LocalHost gives nullptr.
        return radio;
    }
    radio->m_host = std::make_unique<SimHost>(loop, fleet.host);
    for (FleetDevice& device : fleet.devices) {
        radio->m_host->AddDevice(std::move(device.config), std::move(device.model));
    }
    return radio;
}

std::filesystem::path SimRadio::DefaultDataDirectory() {
    // An empty variable counts as unset and falls through to the next choice.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
        return std::filesystem::path(data) / "mirelo-ota";
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::filesystem::path(home) / ".local" / "share" / "mirelo-ota";
    }
    return {};
}

std::filesystem::path SimRadio::PairingStoreFile(const std::filesystem::path& dataDirectory,
                                                 const std::string& serial) {
    // Serial "A1" gives <dataDirectory>/sim-pairings-A1.json.
    return dataDirectory / ("sim-pairings-" + serial + ".json");
}

}  // namespace mirelo::sim

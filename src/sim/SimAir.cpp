/*
 * Builds a shared simulated air. Create checks the adapter settings and loads the fleet, then
 * makes one SimWorld on kTimerId and one SimAdapter for each named adapter, each with a pairing
 * store file of its own, and adds each fleet device to the world. OpenHost puts a new SimHost on
 * the world and a named adapter. Unplug marks an adapter unplugged, tells each host on it, and
 * then calls the unplug handler. A scripted unplug from the fleet file is queued on the world's
 * queue when the air is made.
 */
#include "sim/SimAir.h"

#include <set>

#include "sim/SimFleet.h"
#include "sim/SimHost.h"

namespace mirelo::sim {

namespace {

// Refuses an empty adapter list, an empty or repeated name (the set's insert reports a repeat),
// and link or airtime counts below 1. The first failure fills `error`.
bool ValidSettings(const AirSettings& settings, std::string& error) {
    if (settings.adapters.empty()) {
        error = "simulated air: no adapters";
        return false;
    }
    std::set<std::string> names;
    for (const std::string& name : settings.adapters) {
        if (name.empty() || !names.insert(name).second) {
            error = "simulated air: adapter names must be distinct and not empty";
            return false;
        }
    }
    if (settings.linksPerAdapter < 1) {
        error = "simulated air: an adapter must hold at least one link";
        return false;
    }
    if (settings.airtimeLinks < 1) {
        error = "simulated air: an adapter's air must carry at least one link";
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<SimAir> SimAir::Create(EventLoop& loop, const SimOptions& options,
                                       const AirSettings& settings, std::string& error) {
    Fleet fleet;
    if (!ValidSettings(settings, error) || !LoadSimFleet(options, fleet, error)) return nullptr;
    const auto dataDirectory =
        options.dataDirectory.empty() ? SimRadio::DefaultDataDirectory() : options.dataDirectory;

    std::unique_ptr<SimAir> air(new SimAir);
    air->m_hostSettings = fleet.host;
    air->m_world = std::make_unique<SimWorld>(loop, kTimerId, fleet.host.dumpDirectory);
    for (const std::string& name : settings.adapters) {
        // Each adapter is a controller of its own, with pairings of its own.
        const auto store =
            dataDirectory.empty()
                ? std::filesystem::path()
                : SimRadio::PairingStoreFile(dataDirectory, fleet.dongle.serial + "-" + name);
        // The store key joins the dongle serial and the adapter name, for example SIM0001-sim-2,
        // so each adapter gets a file of its own. An empty data directory gives an empty path.
        air->m_adapters[name] =
            std::make_unique<SimAdapter>(static_cast<size_t>(settings.linksPerAdapter),
                                         static_cast<size_t>(settings.airtimeLinks), store);
    }
    for (FleetDevice& device : fleet.devices) {
        air->m_world->AddDevice(std::move(device.config), std::move(device.model));
    }
    if (const auto after = fleet.dongle.unplugAfterMs) {
        const std::string pulled = fleet.dongle.unplugAdapter.empty() ? settings.adapters.front()
                                                                      : fleet.dongle.unplugAdapter;
        // An unknown unplugAdapter refuses the whole air, where Unplug would ignore the name.
        if (!air->m_adapters.count(pulled)) {
            error = "unplugAdapter: \"" + pulled + "\" is no adapter of the simulated air";
            return nullptr;
        }
        // The scripted unplug goes through Unplug, so hosts and the handler see it exactly as they
        // would see a direct call.
        air->m_world->Queue().After(*after, [air = air.get(), pulled] { air->Unplug(pulled); });
    }
    return air;
}

SimAir::~SimAir() = default;

std::unique_ptr<MireloHost> SimAir::OpenHost(const std::string& adapter) {
    const auto found = m_adapters.find(adapter);
    // An unplugged adapter takes no new hosts.
    if (found == m_adapters.end() || found->second->Unplugged()) return nullptr;
    return std::make_unique<SimHost>(*m_world, *found->second, m_hostSettings);
}

void SimAir::Unplug(const std::string& adapter) {
    const auto found = m_adapters.find(adapter);
    if (found == m_adapters.end()) return;
    found->second->Unplug();
    // The host list is copied into a local, so the loop walks a fixed list while each host's
    // AdapterRemoved runs.
    const auto hosts = m_world->Hosts();
    for (SimHost* host : hosts) {
        if (&host->Adapter() == found->second.get()) host->AdapterRemoved();
    }
    if (m_onUnplug) m_onUnplug(adapter);
}

}  // namespace mirelo::sim

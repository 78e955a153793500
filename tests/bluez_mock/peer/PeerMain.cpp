// The peer program of the mock bluetoothd: serves the devices of a fleet file to the mock's
// template over the bus named by DBUS_SYSTEM_BUS_ADDRESS.
//   bluez_mock_peer --fleet FILE [--dump DIR] [--known]
// It announces the adapter and the devices to the mock (which must be on the bus already),
// prints "ready" on stdout, and runs until SIGTERM or SIGINT or until the bus goes away.

#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "MockPeer.h"
#include "PeerLoop.h"
#include "sim/FleetFile.h"

namespace {

std::atomic<bool> g_stop{false};

void OnStop(int) { g_stop = true; }

}  // namespace

int main(int argc, char** argv) {
    using namespace mirelo;
    std::string fleetFile;
    std::string dumpDirectory;
    bool known = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fleet" && i + 1 < argc) {
            fleetFile = argv[++i];
        } else if (arg == "--dump" && i + 1 < argc) {
            dumpDirectory = argv[++i];
        } else if (arg == "--known") {
            known = true;
        } else {
            std::cerr << "usage: bluez_mock_peer --fleet FILE [--dump DIR] [--known]\n";
            return 2;
        }
    }
    sim::Fleet fleet;
    std::string error;
    if (fleetFile.empty() || !sim::FleetFile::Load(fleetFile, fleet, error)) {
        std::cerr << "bluez_mock_peer: " << (fleetFile.empty() ? "no --fleet" : error) << "\n";
        return 2;
    }
    std::signal(SIGTERM, OnStop);
    std::signal(SIGINT, OnStop);
    try {
        const auto bus = sdbus::createSystemBusConnection(bluezmock::MockPeer::kBusName);
        bluezmock::PeerLoop loop(*bus);
        bluezmock::MockPeer peer(*bus, loop);
        for (sim::FleetDevice& device : fleet.devices) {
            peer.AddDevice(std::move(device)).SetDumpDirectory(dumpDirectory);
        }
        peer.Announce(known);
        std::cout << "ready" << std::endl;
        loop.Run(g_stop);
    } catch (const sdbus::Error& e) {
        std::cerr << "bluez_mock_peer: " << e.getName() << ": " << e.getMessage() << "\n";
        return 1;
    }
    return 0;
}

/*
 * Checks that the speed is finite and not negative, then loads the fleet file or else parses the
 * built-in text. Only on success does it copy the speed and dump directory into the fleet's host
 * settings.
 */
#include "sim/SimFleet.h"

#include <cmath>

namespace mirelo::sim {

bool LoadSimFleet(const SimOptions& options, Fleet& fleet, std::string& error) {
    if (!std::isfinite(options.speed) || options.speed < 0) {
        error = "--sim-speed: expected a number of 0 or more";
        return false;
    }
    const bool loaded =
        options.fleetFile.empty()
            ? FleetFile::Parse(FleetFile::DefaultText(), "built-in fleet", fleet, error)
            : FleetFile::Load(options.fleetFile, fleet, error);
    if (!loaded) return false;
    fleet.host.speed = options.speed;
    fleet.host.dumpDirectory = options.dumpDirectory;
    return true;
}

}  // namespace mirelo::sim

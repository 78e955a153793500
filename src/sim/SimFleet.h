#pragma once

#include <string>

#include "sim/FleetFile.h"
#include "sim/SimRadio.h"

namespace mirelo::sim {

// The fleet the command line asks for: the fleet file, else the built-in fleet, with the
// speed and the dump directory in its host settings (the pairing store is left to the
// caller). False with the reason in `error` for a refused fleet or a negative speed.
bool LoadSimFleet(const SimOptions& options, Fleet& fleet, std::string& error);

}  // namespace mirelo::sim

#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace mirelo::sim {

// Expands a fleet file's `generate` list into device entries, for fleets of many units that
// differ only in name and address: each item gives `count`, `addressPrefix` (one to five hex
// pairs), `namePrefix` (the unit's number follows, zero-padded), `type` and any other device
// field for every unit; `faults` with `faultShare` (0 to 1) gives the faults to that share of
// the units, chosen by `seed` (the same seed chooses the same units).
class FleetGenerator {
public:
    // Appends the entries of every item; false with `error` naming the item and field.
    static bool Expand(const nlohmann::json& generate, std::vector<nlohmann::json>& entries,
                       std::string& error);
};

}  // namespace mirelo::sim

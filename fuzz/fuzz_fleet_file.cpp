// The fleet-file loader on arbitrary text: every input is either read into a fleet or refused
// with a reason, and a refused input leaves the fleet as it was.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzCheck.h"
#include "sim/FleetFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    mirelo::sim::Fleet fleet;
    std::string error;
    if (mirelo::sim::FleetFile::Parse(text, "fuzz.json", fleet, error)) {
        FUZZ_CHECK(error.empty());
        for (const auto& device : fleet.devices) FUZZ_CHECK(device.model != nullptr);
    } else {
        FUZZ_CHECK(!error.empty() && fleet.devices.empty());
    }
    return 0;
}

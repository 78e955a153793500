// The decoder of the reports a host server sends, on arbitrary payloads: every input is either
// refused or read into a report whose encoding reads back to the same report, and the record
// it holds is released once.

#include <cstdint>
#include <span>
#include <vector>

#include "FuzzCheck.h"
#include "sim/HostWire.h"

using namespace mirelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t type = 0;
    sim::wire::ReportRecord record;
    if (!sim::wire::DecodeReport(std::span(data, size), type, record)) return 0;
    HeldRecords held;
    const HostMessageContents contents = sim::wire::HoldReport(held, std::move(record));
    const std::vector<uint8_t> encoded = sim::wire::EncodeReport(type, contents);

    uint32_t againType = 0;
    sim::wire::ReportRecord again;
    FUZZ_CHECK(sim::wire::DecodeReport(encoded, againType, again));
    FUZZ_CHECK(againType == type && again.index() == contents.index());
    HeldRecords heldAgain;
    FUZZ_CHECK(sim::wire::EncodeReport(type, sim::wire::HoldReport(heldAgain, std::move(again))) ==
               encoded);
    FUZZ_CHECK(held.Release(contents) && held.Count() == 0);
    return 0;
}

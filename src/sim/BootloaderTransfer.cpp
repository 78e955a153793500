/*
 * Collects the data writes of one bootloader transfer and reports on it. Begin opens the transfer
 * and drops earlier bytes, Add appends each chunk in arrival order and counts it, and Finish
 * closes the transfer and renders the JSON report. Add appends whether or not the transfer is
 * open.
 */
#include "sim/BootloaderTransfer.h"

#include <nlohmann/json.hpp>

namespace mirelo::sim {

void BootloaderTransfer::Begin() {
    m_open = true;
    m_bytes.clear();
    m_chunks = 0;
}

void BootloaderTransfer::Add(const std::vector<uint8_t>& chunk) {
    m_bytes.insert(m_bytes.end(), chunk.begin(), chunk.end());
    ++m_chunks;
}

std::string BootloaderTransfer::Finish(const std::string& outcome,
                                       const std::optional<BootloaderImageCheck::Result>& check,
                                       int completedTransfers) {
    m_open = false;
    nlohmann::json report = {
        {"method", "bootloader"},
        {"outcome", outcome},
        {"bytes", m_bytes.size()},
        {"chunks", m_chunks},
        {"checksumsValid", nullptr},
        {"identityPreserved", nullptr},
        {"completedTransfers", completedTransfers},
    };
    // Without a check both fields stay null, so a report tells "not checked" apart from a failed
    // check.
    if (check) {
        report["checksumsValid"] = check->checksumsValid;
        report["identityPreserved"] = check->identityPreserved;
    }
    return report.dump();
}

}  // namespace mirelo::sim

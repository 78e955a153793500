#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/BootloaderImageCheck.h"

namespace mirelo::sim {

// The image a bootloader receives: the data writes in the order they arrived, from the start
// command to the end of the transfer, and the report made when it ends.
class BootloaderTransfer {
public:
    // Starts a new transfer; what an earlier one received is dropped.
    void Begin();
    bool IsOpen() const { return m_open; }
    void Add(const std::vector<uint8_t>& chunk);
    // Bytes received so far: the offset at which the next chunk lands.
    uint32_t Received() const { return static_cast<uint32_t>(m_bytes.size()); }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

    // Closes the transfer and answers the JSON report of it: method, outcome, bytes, chunks
    // and, when the image was checked, whether its checksums were valid and its identity
    // preserved (null when not checked), and how many transfers the device has completed in
    // its life, this one included.
    std::string Finish(const std::string& outcome,
                       const std::optional<BootloaderImageCheck::Result>& check,
                       int completedTransfers);

private:
    bool m_open = false;
    std::vector<uint8_t> m_bytes;
    uint32_t m_chunks = 0;
};

}  // namespace mirelo::sim

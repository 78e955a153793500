#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/BleAddress.h"

namespace mirelo::sim {

// Writes what a simulated device received in a transfer to a directory, for anyone to check
// the bytes that went "over the air": `<address with - for :>.bin` with the bytes in the order
// received, and `.json` with the device's report.
class TransferDump {
public:
    explicit TransferDump(std::filesystem::path directory);

    // Creates the directory when needed and replaces earlier files of the device. False with
    // `error` naming the file when one could not be written.
    bool Write(const BleAddress& address, const std::vector<uint8_t>& bytes,
               const std::string& reportJson, std::string& error) const;

    // The name both files share: "00-02-5b-00-a5-a5".
    static std::string BaseName(const BleAddress& address);

private:
    std::filesystem::path m_directory;
};

}  // namespace mirelo::sim

/*
 * Writes one device's transfer as a .bin file of the raw bytes and a .json file of its report,
 * both named after the device address.
 */
#include "sim/TransferDump.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace mirelo::sim {

namespace {

bool WriteFile(const std::filesystem::path& path, const char* data, size_t size,
               std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    out.close();
    // The stream state is checked after close, so a failed open, write or final flush all end in
    // the error.
    if (out) return true;
    error = "could not write " + path.string();
    return false;
}

}  // namespace

TransferDump::TransferDump(std::filesystem::path directory) : m_directory(std::move(directory)) {}

std::string TransferDump::BaseName(const BleAddress& address) {
    std::string name = AddressToText(address);
    std::replace(name.begin(), name.end(), ':', '-');
    return name;
}

bool TransferDump::Write(const BleAddress& address, const std::vector<uint8_t>& bytes,
                         const std::string& reportJson, std::string& error) const {
    std::error_code ignored;
    // A failure to create the directory is ignored here and shows up as the .bin write failing.
    std::filesystem::create_directories(m_directory, ignored);
    const auto base = m_directory / BaseName(address);
    const std::string report = reportJson + "\n";
    // The .json is written only after the .bin succeeds, so a failed .bin leaves any earlier .json
    // of the device in place.
    return WriteFile(std::filesystem::path(base).concat(".bin"),
                     reinterpret_cast<const char*>(bytes.data()), bytes.size(), error) &&
           WriteFile(std::filesystem::path(base).concat(".json"), report.data(), report.size(),
                     error);
}

}  // namespace mirelo::sim

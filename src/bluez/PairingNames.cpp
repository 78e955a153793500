/*
 * Keeps the tool's device names in a map keyed by address text and mirrors it to a file. The
 * constructor loads the file; Put and Remove change the map and call Save, which rewrites the
 * whole file.
 */
#include "bluez/PairingNames.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace mirelo::bluez {

PairingNames::PairingNames(std::filesystem::path file) : m_file(std::move(file)) {
    if (m_file.empty()) return;
    std::ifstream in(m_file);
    std::string line;
    while (std::getline(in, line)) {
        const size_t space = line.find(' ');
        BleAddress address;
        // The name is everything after the first space, so it may contain spaces itself.
        if (space == std::string::npos || !ParseAddressText(line.substr(0, space), address)) {
            continue;
        }
        // The key is rendered again with AddressToText, so another spelling of an address finds
        // the same entry; a later line for the same address wins.
        m_names[AddressToText(address)] = line.substr(space + 1);
    }
}

std::optional<std::string> PairingNames::Find(const BleAddress& address) const {
    const auto found = m_names.find(AddressToText(address));
    if (found == m_names.end()) return std::nullopt;
    return found->second;
}

void PairingNames::Put(const BleAddress& address, const std::string& name) {
    std::string line = name;
    // Names stay on one line, so the file reads back as it was written.
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    m_names[AddressToText(address)] = std::move(line);
    Save();
}

void PairingNames::Remove(const BleAddress& address) {
    // Save runs only when an entry was actually erased.
    if (m_names.erase(AddressToText(address)) > 0) Save();
}

void PairingNames::Save() const {
    if (m_file.empty()) return;
    std::error_code error;
    // A failure to create the directory is only collected here; it shows up as an ofstream that
    // will not open.
    std::filesystem::create_directories(m_file.parent_path(), error);
    // Written beside the file and renamed over it, so that a crash leaves the old list whole.
    const std::filesystem::path temporary = m_file.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const auto& [address, name] : m_names) out << address << ' ' << name << '\n';
        // On a write failure the rename is skipped and the old file stays as it was.
        if (!out) return;
    }
    std::filesystem::rename(temporary, m_file, error);
}

}  // namespace mirelo::bluez

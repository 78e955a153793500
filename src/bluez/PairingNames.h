#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/BleAddress.h"

namespace mirelo::bluez {

// The names the tool keeps for paired devices (bluetoothd keeps names of its own), one line
// per device in a small text file: the address, a space and the name. Every change is written
// at once; a missing or unreadable file is an empty list, and lines of another form are skipped.
class PairingNames {
public:
    // `file` empty: the names live only as long as this object.
    explicit PairingNames(std::filesystem::path file);

    std::optional<std::string> Find(const BleAddress& address) const;
    // Keeps `name` for the device; line breaks in it become spaces.
    void Put(const BleAddress& address, const std::string& name);
    void Remove(const BleAddress& address);

private:
    void Save() const;

    std::filesystem::path m_file;
    std::map<std::string, std::string> m_names;  // address text -> name
};

}  // namespace mirelo::bluez

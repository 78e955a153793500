#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace mirelo::sim {

// One key of a configuration key block: offset and length count 16-bit words.
struct SimKey {
    std::string name;
    uint16_t id = 0;
    uint16_t offset = 0;
    uint16_t length = 0;
};

// Reads the key-information database (cskey_db.xml) that tells, for each key block version,
// where each key lies in a device's key block. The simulated devices lay out their key blocks
// from it, so the tool and the devices agree through the same file.
class SimKeyDatabase {
public:
    // False, with the reason in `error`, when the file cannot be parsed or an entry is
    // malformed; the database is then empty.
    bool Load(const std::filesystem::path& path, std::string& error);

    // The keys of a key block version in file order; nullptr when the version is not listed.
    const std::vector<SimKey>* Keys(uint16_t version) const;

    // The first existing of "../tools/bin/cskey_db.xml", "cskey_db.xml" and the file next to
    // the running executable; empty when there is none.
    static std::filesystem::path Locate();

private:
    std::map<uint16_t, std::vector<SimKey>> m_versions;
};

}  // namespace mirelo::sim

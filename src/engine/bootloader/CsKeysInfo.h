#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/bootloader/CsKeyStruct.h"

namespace mirelo {

// Results of the key database operations.
enum class CsKeyResult {
    Ok,
    FileError,       // the database file cannot be read
    FormatError,     // the file is not a well-formed key database
    UnknownVersion,  // no key block of that version is listed
    NotFound,        // no such key in the key block of the interested version
};

// The key-information database: for each key block version a device may report, where each
// key lies in the device's configuration key block. Lookups answer for the version last set
// with SetInterestedVersion. The database file is XML (data/cskey_db.xml describes it).
class CCsKeysInfo {
public:
    // Replaces the database with the file's content. A missing or malformed file leaves the
    // database empty and posts one warning naming the file.
    CsKeyResult LoadDatabase(const std::string& path);

    // Chooses the key block version later lookups answer for; an unlisted version leaves
    // nothing to find.
    CsKeyResult SetInterestedVersion(uint16_t version);

    // The id of the key named `name`; `id` is left alone when there is none.
    CsKeyResult KeyIdFromName(const std::string& name, uint16_t& id) const;

    // The key whose id is `id`; `details` is left alone when there is none.
    CsKeyResult KeyDetailsFromId(uint16_t id, CsKeyStruct& details) const;

    // Where the tool looks for the database: "../tools/bin/cskey_db.xml", else "cskey_db.xml"
    // (both relative to the current directory), else the file next to the executable (the
    // build tree's copy), else the installed copy in the data directory. When none exists the
    // file next to the executable is answered.
    static std::filesystem::path DefaultDatabasePath();

private:
    // The keys of the interested version; nullptr when it is not listed.
    const std::vector<CsKeyStruct>* InterestedKeys() const;

    std::map<uint16_t, std::vector<CsKeyStruct>> m_keyBlocks;
    uint16_t m_interestedVersion = 0;
};

}  // namespace mirelo

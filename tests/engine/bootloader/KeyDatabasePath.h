#pragma once

#include <filesystem>
#include <string>

namespace mirelo::test {

// The project's key database, data/cskey_db.xml.
inline std::string KeyDatabasePath() {
    return (std::filesystem::path(__FILE__).parent_path() / "../../../data/cskey_db.xml")
        .lexically_normal()
        .string();
}

}  // namespace mirelo::test

#pragma once

#include <filesystem>
#include <string>

namespace mirelo::test {

// The project's key database, data/cskey_db.xml.
inline std::string KeyDatabasePath() { return MIRELO_KEY_DATABASE; }

}  // namespace mirelo::test

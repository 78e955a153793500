/*
 * Finds and opens the record: a database URL goes straight through, an empty path becomes
 * history.db in the default data directory, and a file that does not exist is refused when only
 * reading.
 */
#include "tool/OpenRecord.h"

#include <filesystem>
#include <system_error>

#include "sim/SimRadio.h"

namespace mirelo {

std::unique_ptr<RecordStore> OpenRecord(std::string path, bool forWriting, std::string& error) {
    if (IsDatabaseUrl(path)) return OpenRecordStore(path, forWriting, error);
    if (path.empty()) {
        const auto directory = sim::SimRadio::DefaultDataDirectory();
        if (directory.empty()) {
            error = "no data directory (HOME and XDG_DATA_HOME are unset); give --db";
            return nullptr;
        }
        std::error_code ignored;
        if (forWriting) std::filesystem::create_directories(directory, ignored);
        path = (directory / "history.db").string();
    }
    std::error_code missing;
    // An error from exists counts as a missing file.
    if (!forWriting && !std::filesystem::exists(path, missing)) {
        error = path + ": no such file";
        return nullptr;
    }
    return OpenRecordStore(path, forWriting, error);
}

}  // namespace mirelo

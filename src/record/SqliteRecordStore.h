#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/AttemptRecord.h"

struct sqlite3;

namespace mirelo {

// Which rows `history` shows; an empty field does not filter.
struct HistoryFilter {
    std::string imageSha256;
    std::string device;  // an address in any letter case, or a name exactly
    std::string since;   // rows started at or after this UTC date or time (ISO 8601)
};

// The upgrade record in an SQLite database (WAL mode): one row per attempt, written when the
// unit is taken and completed at its end, each in its own transaction. The schema carries its
// version (user_version) and is brought up to date when the database is opened for writing.
class SqliteRecordStore {
public:
    static constexpr int kSchemaVersion = 1;

    // Opens (for writing: creates or migrates) the database; none, with `error` set, when it
    // cannot be opened, read or (for writing) written.
    static std::unique_ptr<SqliteRecordStore> Open(const std::string& path, bool forWriting,
                                                   std::string& error);
    ~SqliteRecordStore();
    SqliteRecordStore(const SqliteRecordStore&) = delete;
    SqliteRecordStore& operator=(const SqliteRecordStore&) = delete;

    // Marks every attempt of `station` still open (its process ended without completing it)
    // interrupted, ended at `now`; how many there were, or none when the database refused the
    // change. Another station's open attempts may be under way and are left alone.
    std::optional<int> CloseInterrupted(const std::string& station, const std::string& now,
                                        std::string& error);
    // Inserts the attempt as open and sets its id.
    bool Begin(AttemptRecord& record, std::string& error);
    // Completes the attempt of `record.id` with its end, outcome and figures.
    bool End(const AttemptRecord& record, std::string& error);
    // Whether the unit at `address` was recorded as updated with the image of `sha256`.
    bool WasUpdated(const std::string& address, const std::string& sha256) const;
    // The rows that pass `filter`, oldest first.
    std::vector<AttemptRecord> Rows(const HistoryFilter& filter) const;

private:
    explicit SqliteRecordStore(sqlite3* db);
    bool Migrate(std::string& error);
    bool Exec(const char* sql, std::string& error);

    sqlite3* m_db;
};

}  // namespace mirelo

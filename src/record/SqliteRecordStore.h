#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/RecordStore.h"

struct sqlite3;

namespace mirelo {

// The upgrade record in an SQLite database (WAL mode): one row per attempt, written when the
// unit is taken and completed at its end, each in its own transaction. The schema carries its
// version (user_version) and is brought up to date when the database is opened for writing.
class SqliteRecordStore : public RecordStore {
public:
    static constexpr int kSchemaVersion = 1;

    // Opens (for writing: creates or migrates) the database; none, with `error` set, when it
    // cannot be opened, read or (for writing) written.
    static std::unique_ptr<SqliteRecordStore> Open(const std::string& path, bool forWriting,
                                                   std::string& error);
    ~SqliteRecordStore() override;
    SqliteRecordStore(const SqliteRecordStore&) = delete;
    SqliteRecordStore& operator=(const SqliteRecordStore&) = delete;

    std::optional<int> CloseInterrupted(const std::string& station, const std::string& adapter,
                                        const std::string& now, std::string& error) override;
    bool Begin(AttemptRecord& record, std::string& error) override;
    // Checks and inserts inside one write transaction (BEGIN IMMEDIATE), which SQLite holds
    // for one writer at a time, across processes.
    ClaimResult Claim(AttemptRecord& record, std::string& error) override;
    bool End(const AttemptRecord& record, std::string& error) override;
    bool WasUpdated(const std::string& address, const std::string& sha256) const override;
    std::vector<AttemptRecord> Rows(const HistoryFilter& filter) const override;

private:
    explicit SqliteRecordStore(sqlite3* db);
    bool Migrate(std::string& error);
    // Puts the file in WAL mode, waiting as long as the busy timeout for another process.
    bool EnterWal(std::string& error);
    bool Exec(const char* sql, std::string& error);

    sqlite3* m_db;
};

}  // namespace mirelo

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/RecordStore.h"

struct pg_conn;

namespace mirelo {

// The upgrade record in a PostgreSQL database that several stations share: the same columns
// and behaviour as the SQLite record. The schema's version is kept in `record_schema` and
// brought up to date when the database is opened for writing.
//
// Claims: an attempt's row inserted open is the claim. A partial unique index allows one open
// attempt per unit, so the database itself refuses a second one; and Claim and End take a
// transaction-scoped advisory lock on the unit, so a claim never slips between another
// station's end of an update and its own check for it. Row locks (FOR UPDATE SKIP LOCKED)
// would need a table of the units beforehand, which the stations do not have: each finds its
// units by scanning.
class PostgresRecordStore : public RecordStore {
public:
    static constexpr int kSchemaVersion = 1;

    // Connects to the database at `url` and (for writing) creates or migrates the schema;
    // none, with `error` set, when it cannot be reached, read or (for writing) written.
    // Connecting gives up after 10 s, a lock wait after 10 s and a statement after 30 s,
    // unless the URL says otherwise (connect_timeout, options=-c lock_timeout=...).
    static std::unique_ptr<PostgresRecordStore> Open(const std::string& url, bool forWriting,
                                                     std::string& error);
    ~PostgresRecordStore() override;
    PostgresRecordStore(const PostgresRecordStore&) = delete;
    PostgresRecordStore& operator=(const PostgresRecordStore&) = delete;

    std::optional<int> CloseInterrupted(const std::string& station, const std::string& adapter,
                                        const std::string& now, std::string& error) override;
    bool Begin(AttemptRecord& record, std::string& error) override;
    ClaimResult Claim(AttemptRecord& record, std::string& error) override;
    bool End(const AttemptRecord& record, std::string& error) override;
    bool WasUpdated(const std::string& address, const std::string& sha256) const override;
    std::vector<AttemptRecord> Rows(const HistoryFilter& filter) const override;

    // `url` with its password, if any, replaced by "***", for messages and logs.
    static std::string Redacted(const std::string& url);

private:
    explicit PostgresRecordStore(pg_conn* connection);
    bool Migrate(std::string& error);

    pg_conn* m_connection;
};

}  // namespace mirelo

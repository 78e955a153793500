/*
 * Keeps the attempt record in an SQLite file through a small prepared-statement wrapper. Open
 * checks the file's schema version; for writing it also switches the file to WAL and runs Migrate,
 * which applies the pending steps of kMigrations inside one BEGIN IMMEDIATE transaction. Claim
 * wraps a lookup and Begin's insert in its own BEGIN IMMEDIATE, so the check and the new row land
 * together; End later completes that row by its id. Begin stores addresses lowercased, and every
 * lookup lowercases its input, so matching ignores letter case.
 */
#include "record/SqliteRecordStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

namespace mirelo {

namespace {

// How long a writer waits for another station's transaction on the same file.
constexpr int kBusyTimeoutMs = 5000;
// This is the pause between tries of the WAL switch; against the 5000 ms limit it allows about 500
// tries.
constexpr int kWalRetryMs = 10;

// Each step brings the schema from the version of its index to the next one.
constexpr const char* kMigrations[] = {
    "CREATE TABLE attempts ("
    " id INTEGER PRIMARY KEY,"
    " started_at TEXT NOT NULL, ended_at TEXT,"
    " station TEXT NOT NULL, adapter TEXT NOT NULL,"
    " address TEXT NOT NULL, name TEXT NOT NULL, method TEXT NOT NULL,"
    " image_path TEXT NOT NULL, image_size INTEGER NOT NULL, image_sha256 TEXT NOT NULL,"
    " outcome TEXT, verified INTEGER NOT NULL DEFAULT 0,"
    " reason TEXT NOT NULL DEFAULT '', phase TEXT NOT NULL DEFAULT '',"
    " bytes INTEGER NOT NULL DEFAULT 0, seconds REAL NOT NULL DEFAULT 0,"
    " bytes_per_s REAL NOT NULL DEFAULT 0, attempt INTEGER NOT NULL,"
    " version TEXT NOT NULL);"
    "CREATE INDEX attempts_unit ON attempts (address, image_sha256, outcome);",
};
// A migration added without raising kSchemaVersion, or the reverse, fails to compile, so Migrate
// never indexes past the array.
static_assert(std::size(kMigrations) == SqliteRecordStore::kSchemaVersion);

// ifnull turns the NULL end and outcome of an open attempt into empty strings. Rows reads these
// columns by position, so this order must match its reads.
constexpr const char* kColumns =
    "id, started_at, ifnull(ended_at, ''), station, adapter, address, name, method, image_path,"
    " image_size, image_sha256, ifnull(outcome, ''), verified, reason, phase, bytes, seconds,"
    " bytes_per_s, attempt, version";

// A prepared statement that finalizes itself.
class Statement {
public:
    // If prepare fails, m_stmt stays null; Ok reports it, and Step then returns SQLITE_ERROR
    // without stepping.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return m_stmt != nullptr; }
    Statement& Bind(const std::string& text) {
        // Each Bind fills the next placeholder, counting from 1, so the calls must follow the
        // placeholders' order in the SQL. SQLITE_TRANSIENT makes SQLite copy the text, so a
        // temporary argument may end right after the call.
        sqlite3_bind_text(m_stmt, ++m_index, text.c_str(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Bind(int64_t value) {
        sqlite3_bind_int64(m_stmt, ++m_index, value);
        return *this;
    }
    Statement& Bind(double value) {
        sqlite3_bind_double(m_stmt, ++m_index, value);
        return *this;
    }
    int Step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    std::string Text(int column) const {
        const auto* text = sqlite3_column_text(m_stmt, column);
        return text ? reinterpret_cast<const char*>(text) : "";
    }
    int64_t Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
    double Real(int column) const { return sqlite3_column_double(m_stmt, column); }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_index = 0;
};

// The cast through unsigned char keeps bytes above 127 valid arguments for std::tolower.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::unique_ptr<SqliteRecordStore> SqliteRecordStore::Open(const std::string& path, bool forWriting,
                                                           std::string& error) {
    sqlite3* db = nullptr;
    const int flags =
        forWriting ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    const int status = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // The store is built before the status check so its destructor closes the handle on every
    // return, since sqlite3_open_v2 may hand back a handle even when it fails.
    std::unique_ptr<SqliteRecordStore> store(new SqliteRecordStore(db));
    if (status != SQLITE_OK) {
        // With no handle there is no connection message, so the text comes from the status code
        // alone.
        error = path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(status));
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Extended codes carry more than the primary code in errcode; EnterWal masks them back down
    // before comparing with SQLITE_BUSY.
    sqlite3_extended_result_codes(db, 1);
    std::string why;
    // Reading the schema version reads the file's header: a file that is no database fails
    // here, before anything is written to it.
    int64_t found = 0;
    {
        Statement version(db, "PRAGMA user_version");
        if (version.Step() != SQLITE_ROW) {
            error = path + ": " + sqlite3_errmsg(db);
            return nullptr;
        }
        found = version.Int(0);
    }
    // A newer schema is refused for reading and for writing alike; for example, a file at version
    // 2 stops here while kSchemaVersion is 1.
    if (found > kSchemaVersion) {
        error = path + ": made by a newer version of the tool (schema " + std::to_string(found) +
                ", this one knows " + std::to_string(kSchemaVersion) + ")";
        return nullptr;
    }
    if (forWriting) {
        if (!store->EnterWal(why) || !store->Migrate(why)) {
            error = path + ": " + why;
            return nullptr;
        }
    } else if (found < kSchemaVersion) {
        // A reader never migrates, so a database still at version 0 is turned away here.
        error = path + ": holds no upgrade record";
        return nullptr;
    }
    return store;
}

SqliteRecordStore::SqliteRecordStore(sqlite3* db) : m_db(db) {}

SqliteRecordStore::~SqliteRecordStore() { sqlite3_close(m_db); }

// sqlite3_exec allocates the message; it is copied into `error` and then freed.
bool SqliteRecordStore::Exec(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : sqlite3_errmsg(m_db);
    sqlite3_free(message);
    return false;
}

bool SqliteRecordStore::EnterWal(std::string& error) {
    // Switching a new file to WAL needs its exclusive lock, and SQLite answers a race for it
    // (two processes opening a new record at once) with "database is locked" at once, without
    // the busy timeout's wait: the switch is tried again for as long as that wait.
    for (int waitedMs = 0;; waitedMs += kWalRetryMs) {
        if (Exec("PRAGMA journal_mode=WAL", error)) return true;
        // Only a busy answer is retried, and only until the time waited reaches kBusyTimeoutMs;
        // any other error fails at once, with `error` from the last try.
        if ((sqlite3_errcode(m_db) & 0xff) != SQLITE_BUSY || waitedMs >= kBusyTimeoutMs) {
            return false;
        }
        sqlite3_sleep(kWalRetryMs);
    }
}

bool SqliteRecordStore::Migrate(std::string& error) {
    // Every open for writing writes the version back, so a file the tool may not write is
    // found out now, before any unit is touched.
    if (!Exec("BEGIN IMMEDIATE", error)) return false;
    // The version is read under the write lock, so two writers cannot both see an old version and
    // both run the same step.
    int64_t from = 0;
    {
        Statement read(m_db, "PRAGMA user_version");
        if (read.Step() == SQLITE_ROW) from = read.Int(0);
    }
    bool ok = true;
    // Steps run from the version found: a new file at 0 runs kMigrations[0] and ends at 1, while a
    // file at 1 runs no step but still has its version written.
    for (int64_t step = from; ok && step < kSchemaVersion; ++step) {
        ok = Exec(kMigrations[step], error);
    }
    const std::string setVersion = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (ok && Exec(setVersion.c_str(), error) && Exec("COMMIT", error)) return true;
    // A failed step, version write or commit rolls back the whole migration; the rollback's own
    // error is dropped so `error` keeps the first cause.
    std::string ignored;
    Exec("ROLLBACK", ignored);
    return false;
}

std::optional<int> SqliteRecordStore::CloseInterrupted(const std::string& station,
                                                       const std::string& adapter,
                                                       const std::string& now, std::string& error) {
    Statement update(m_db,
                     "UPDATE attempts SET outcome = 'interrupted', ended_at = ?,"
                     " reason = 'The tool ended before the attempt did.'"
                     " WHERE outcome IS NULL AND station = ? AND adapter = ?");
    update.Bind(now).Bind(station).Bind(adapter);
    if (update.Step() != SQLITE_DONE) {
        error = sqlite3_errmsg(m_db);
        return std::nullopt;
    }
    // sqlite3_changes counts the rows this UPDATE changed: two open attempts of the station on the
    // adapter give 2, and none gives 0.
    return sqlite3_changes(m_db);
}

bool SqliteRecordStore::Begin(AttemptRecord& record, std::string& error) {
    // nullif turns an empty end or outcome into NULL, which leaves the row open; a filled outcome
    // makes the row complete from the start.
    Statement insert(m_db,
                     "INSERT INTO attempts (started_at, station, adapter, address, name, method,"
                     " image_path, image_size, image_sha256, attempt, version, ended_at, outcome,"
                     " reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, nullif(?, ''),"
                     " nullif(?, ''), ?)");
    // The address is stored lowercased, which Claim, WasUpdated and Rows rely on when they
    // compare.
    insert.Bind(record.started_at)
        .Bind(record.station)
        .Bind(record.adapter)
        .Bind(Lower(record.address))
        .Bind(record.name)
        .Bind(record.method)
        .Bind(record.image_path)
        .Bind(record.image_size)
        .Bind(record.image_sha256)
        .Bind(static_cast<int64_t>(record.attempt))
        .Bind(record.version)
        .Bind(record.ended_at)
        .Bind(record.outcome)
        .Bind(record.reason);
    if (insert.Step() != SQLITE_DONE) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    // The rowid of this connection's last insert becomes the id that End later matches.
    record.id = sqlite3_last_insert_rowid(m_db);
    return true;
}

ClaimResult SqliteRecordStore::Claim(AttemptRecord& record, std::string& error) {
    // The immediate transaction holds the write lock from the lookup through the insert, so no
    // other writer can slip a claim in between.
    if (!Exec("BEGIN IMMEDIATE", error)) return ClaimResult::Failed;
    ClaimResult result = ClaimResult::Claimed;
    {
        // Open attempts on the address count whatever their image; completed ones count only when
        // they updated with this image. Open rows sort first, so an open attempt reports
        // InProgress even when the unit was also updated.
        Statement query(m_db,
                        "SELECT outcome IS NULL FROM attempts WHERE address = ?"
                        " AND (outcome IS NULL OR (outcome = 'updated' AND image_sha256 = ?))"
                        " ORDER BY outcome IS NULL DESC LIMIT 1");
        query.Bind(Lower(record.address)).Bind(record.image_sha256);
        const int step = query.Step();
        if (step == SQLITE_ROW) {
            result = query.Int(0) ? ClaimResult::InProgress : ClaimResult::AlreadyUpdated;
        } else if (step != SQLITE_DONE) {
            error = sqlite3_errmsg(m_db);
            result = ClaimResult::Failed;
        }
    }
    // If the insert fails, the claim becomes Failed, with `error` from Begin.
    if (result == ClaimResult::Claimed && !Begin(record, error)) result = ClaimResult::Failed;
    if (result == ClaimResult::Claimed && Exec("COMMIT", error)) return result;
    std::string ignored;
    // Every path except a committed claim ends here, and the rollback closes the transaction.
    // InProgress and AlreadyUpdated pass through unchanged; a claim whose insert or commit failed
    // becomes Failed.
    Exec("ROLLBACK", ignored);
    return result == ClaimResult::Claimed ? ClaimResult::Failed : result;
}

bool SqliteRecordStore::End(const AttemptRecord& record, std::string& error) {
    Statement update(m_db,
                     "UPDATE attempts SET ended_at = ?, method = ?, outcome = ?, verified = ?,"
                     " reason = ?, phase = ?, bytes = ?, seconds = ?, bytes_per_s = ?"
                     " WHERE id = ?");
    update.Bind(record.ended_at)
        .Bind(record.method)
        .Bind(record.outcome)
        .Bind(static_cast<int64_t>(record.verified))
        .Bind(record.reason)
        .Bind(record.phase)
        .Bind(record.bytes)
        .Bind(record.seconds)
        .Bind(record.bytes_per_s)
        .Bind(record.id);
    if (update.Step() != SQLITE_DONE) {
        error = sqlite3_errmsg(m_db);
        return false;
    }
    // Zero changed rows means no row has this id, and it is reported as a failure.
    if (sqlite3_changes(m_db) != 1) {
        error = "the attempt's row is gone";
        return false;
    }
    return true;
}

bool SqliteRecordStore::WasUpdated(const std::string& address, const std::string& sha256) const {
    Statement query(m_db,
                    "SELECT 1 FROM attempts WHERE address = ? AND image_sha256 = ?"
                    " AND outcome = 'updated' LIMIT 1");
    query.Bind(Lower(address)).Bind(sha256);
    return query.Step() == SQLITE_ROW;
}

std::vector<AttemptRecord> SqliteRecordStore::Rows(const HistoryFilter& filter) const {
    // Numbered placeholders let each filter value be bound once and used twice; an empty value
    // makes its condition true. The device value matches the stored lowercased address, or the
    // name exactly. `since` is compared as text with started_at. Ordering by id gives insertion
    // order.
    const std::string sql = std::string("SELECT ") + kColumns +
                            " FROM attempts WHERE (?1 = '' OR image_sha256 = ?1)"
                            " AND (?2 = '' OR address = lower(?2) OR name = ?2)"
                            " AND (?3 = '' OR started_at >= ?3) ORDER BY id";
    Statement query(m_db, sql.c_str());
    query.Bind(filter.imageSha256).Bind(filter.device).Bind(filter.since);
    std::vector<AttemptRecord> rows;
    while (query.Step() == SQLITE_ROW) {
        AttemptRecord r;
        // c walks the columns in kColumns' order; reading them in any other order would fill the
        // wrong fields.
        int c = 0;
        r.id = query.Int(c++);
        r.started_at = query.Text(c++);
        r.ended_at = query.Text(c++);
        r.station = query.Text(c++);
        r.adapter = query.Text(c++);
        r.address = query.Text(c++);
        r.name = query.Text(c++);
        r.method = query.Text(c++);
        r.image_path = query.Text(c++);
        r.image_size = query.Int(c++);
        r.image_sha256 = query.Text(c++);
        r.outcome = query.Text(c++);
        r.verified = query.Int(c++) != 0;
        r.reason = query.Text(c++);
        r.phase = query.Text(c++);
        r.bytes = query.Int(c++);
        r.seconds = query.Real(c++);
        r.bytes_per_s = query.Real(c++);
        r.attempt = static_cast<int>(query.Int(c++));
        r.version = query.Text(c++);
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace mirelo

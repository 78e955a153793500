#include "record/PostgresRecordStore.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/TextFormat.h"

namespace mirelo {

namespace {

// How long connecting, waiting for a lock and running one statement may take at most.
constexpr const char* kConnectTimeoutSeconds = "10";
constexpr const char* kSessionTimeouts = "-c lock_timeout=10s -c statement_timeout=30s";

// Serializes schema changes of stations that open one new database at once.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7316021)";

// Each step brings the schema from the version of its index to the next one.
constexpr const char* kMigrations[] = {
    "CREATE TABLE attempts ("
    " id BIGSERIAL PRIMARY KEY,"
    " started_at TEXT NOT NULL, ended_at TEXT,"
    " station TEXT NOT NULL, adapter TEXT NOT NULL,"
    " address TEXT NOT NULL, name TEXT NOT NULL, method TEXT NOT NULL,"
    " image_path TEXT NOT NULL, image_size BIGINT NOT NULL, image_sha256 TEXT NOT NULL,"
    " outcome TEXT, verified INTEGER NOT NULL DEFAULT 0,"
    " reason TEXT NOT NULL DEFAULT '', phase TEXT NOT NULL DEFAULT '',"
    " bytes BIGINT NOT NULL DEFAULT 0, seconds DOUBLE PRECISION NOT NULL DEFAULT 0,"
    " bytes_per_s DOUBLE PRECISION NOT NULL DEFAULT 0, attempt INTEGER NOT NULL,"
    " version TEXT NOT NULL);"
    "CREATE INDEX attempts_unit ON attempts (address, image_sha256, outcome);"
    "CREATE UNIQUE INDEX attempts_one_open ON attempts (address) WHERE outcome IS NULL;",
};
static_assert(std::size(kMigrations) == PostgresRecordStore::kSchemaVersion);

constexpr const char* kColumns =
    "id, started_at, coalesce(ended_at, ''), station, adapter, address, name, method,"
    " image_path, image_size, image_sha256, coalesce(outcome, ''), verified, reason, phase,"
    " bytes, seconds, bytes_per_s, attempt, version";

// The key of the advisory lock that Claim and End hold on one unit.
constexpr const char* kUnitLock = "SELECT pg_advisory_xact_lock(hashtext($1))";

// A query's result that clears itself.
class Result {
public:
    Result(PGconn* connection, const char* sql, const std::vector<std::string>& params = {}) {
        std::vector<const char*> values;
        for (const auto& param : params) values.push_back(param.c_str());
        // Without parameters the text may hold several statements (a migration step).
        m_result = params.empty() ? PQexec(connection, sql)
                                  : PQexecParams(connection, sql, static_cast<int>(values.size()),
                                                 nullptr, values.data(), nullptr, nullptr, 0);
        m_error = PQresultErrorMessage(m_result);
        if (m_error.empty() && !Ok()) m_error = PQerrorMessage(connection);
        while (!m_error.empty() && std::isspace(static_cast<unsigned char>(m_error.back()))) {
            m_error.pop_back();
        }
    }
    ~Result() { PQclear(m_result); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    bool Ok() const {
        const auto status = PQresultStatus(m_result);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    const std::string& Error() const { return m_error; }
    int Rows() const { return PQntuples(m_result); }
    int Changed() const { return std::atoi(PQcmdTuples(m_result)); }
    std::string Text(int row, int column) const { return PQgetvalue(m_result, row, column); }
    int64_t Int(int row, int column) const {
        return std::strtoll(PQgetvalue(m_result, row, column), nullptr, 10);
    }
    double Real(int row, int column) const {
        return std::strtod(PQgetvalue(m_result, row, column), nullptr);
    }

private:
    PGresult* m_result = nullptr;
    std::string m_error;
};

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Runs `sql`; false, with `error` set, when it failed.
bool Exec(PGconn* connection, const char* sql, std::string& error,
          const std::vector<std::string>& params = {}) {
    Result result(connection, sql, params);
    if (result.Ok()) return true;
    error = result.Error();
    return false;
}

void Rollback(PGconn* connection) {
    std::string ignored;
    Exec(connection, "ROLLBACK", ignored);
}

// The schema version the database holds: 0 when it holds none, nothing when it cannot be read.
std::optional<int64_t> SchemaVersion(PGconn* connection, std::string& error) {
    Result exists(connection, "SELECT to_regclass('record_schema') IS NOT NULL");
    if (!exists.Ok()) {
        error = exists.Error();
        return std::nullopt;
    }
    if (exists.Text(0, 0) != "t") return 0;
    Result version(connection, "SELECT max(version) FROM record_schema");
    if (!version.Ok()) {
        error = version.Error();
        return std::nullopt;
    }
    return version.Int(0, 0);
}

void IgnoreNotice(void*, const char*) {}

// `value` as text that reads back as the same double.
std::string Exact(double value) { return Format("%.17g", value); }

}  // namespace

std::string PostgresRecordStore::Redacted(const std::string& url) {
    std::string shown = url;
    // A password given as a parameter: postgresql://...?password=...
    const auto query = shown.find('?');
    if (query != std::string::npos) {
        for (auto at = shown.find("password=", query); at != std::string::npos;
             at = shown.find("password=", at + 1)) {
            if (shown[at - 1] != '?' && shown[at - 1] != '&') continue;
            const auto value = at + std::strlen("password=");
            shown.replace(value, shown.find('&', value) - value, "***");
        }
    }
    // A password in the authority: postgresql://user:password@host...
    const auto scheme = shown.find("://");
    if (scheme == std::string::npos) return shown;
    const auto authorityEnd = shown.find_first_of("/?", scheme + 3);
    const auto at = shown.rfind('@', authorityEnd);
    if (at == std::string::npos || at < scheme + 3) return shown;
    const auto colon = shown.find(':', scheme + 3);
    if (colon == std::string::npos || colon > at) return shown;
    return shown.substr(0, colon + 1) + "***" + shown.substr(at);
}

std::unique_ptr<PostgresRecordStore> PostgresRecordStore::Open(const std::string& url,
                                                               bool forWriting,
                                                               std::string& error) {
    // No wait without a bound: a server that does not answer, a lock another station holds
    // and a statement that does not end each fail after a while. The URL's own settings come
    // later in the list and so win over these.
    const char* keywords[] = {"connect_timeout", "options", "dbname", nullptr};
    const char* values[] = {kConnectTimeoutSeconds, kSessionTimeouts, url.c_str(), nullptr};
    std::unique_ptr<PostgresRecordStore> store(
        new PostgresRecordStore(PQconnectdbParams(keywords, values, 1)));
    PGconn* connection = store->m_connection;
    const std::string name = Redacted(url);
    if (!connection || PQstatus(connection) != CONNECTION_OK) {
        std::string why = connection ? PQerrorMessage(connection) : "out of memory";
        while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
        error = name + ": " + why;
        return nullptr;
    }
    PQsetNoticeProcessor(connection, IgnoreNotice, nullptr);
    std::string why;
    const auto found = SchemaVersion(connection, why);
    if (!found) {
        error = name + ": " + why;
        return nullptr;
    }
    if (*found > kSchemaVersion) {
        error = name + ": made by a newer version of the tool (schema " + std::to_string(*found) +
                ", this one knows " + std::to_string(kSchemaVersion) + ")";
        return nullptr;
    }
    if (forWriting) {
        if (!store->Migrate(why)) {
            error = name + ": " + why;
            return nullptr;
        }
    } else if (*found < kSchemaVersion) {
        error = name + ": holds no upgrade record";
        return nullptr;
    }
    return store;
}

PostgresRecordStore::PostgresRecordStore(PGconn* connection) : m_connection(connection) {}

PostgresRecordStore::~PostgresRecordStore() { PQfinish(m_connection); }

bool PostgresRecordStore::Migrate(std::string& error) {
    // Every open for writing writes the version back, so a database the tool may not write is
    // found out now, before any unit is touched.
    if (!Exec(m_connection, "BEGIN", error)) return false;
    bool ok = Exec(m_connection, kMigrationLock, error) &&
              Exec(m_connection,
                   "CREATE TABLE IF NOT EXISTS record_schema (version INTEGER NOT NULL)", error);
    std::optional<int64_t> from;
    if (ok) {
        from = SchemaVersion(m_connection, error);
        ok = from.has_value();
    }
    if (ok && *from > kSchemaVersion) {
        error = "made by a newer version of the tool (schema " + std::to_string(*from) + ")";
        ok = false;
    }
    for (int64_t step = ok ? *from : kSchemaVersion; ok && step < kSchemaVersion; ++step) {
        ok = Exec(m_connection, kMigrations[step], error);
    }
    ok = ok && Exec(m_connection, "DELETE FROM record_schema", error) &&
         Exec(m_connection, "INSERT INTO record_schema (version) VALUES ($1)", error,
              {std::to_string(kSchemaVersion)}) &&
         Exec(m_connection, "COMMIT", error);
    if (!ok) Rollback(m_connection);
    return ok;
}

std::optional<int> PostgresRecordStore::CloseInterrupted(const std::string& station,
                                                         const std::string& adapter,
                                                         const std::string& now,
                                                         std::string& error) {
    Result update(m_connection,
                  "UPDATE attempts SET outcome = 'interrupted', ended_at = $1,"
                  " reason = 'The tool ended before the attempt did.'"
                  " WHERE outcome IS NULL AND station = $2 AND adapter = $3",
                  {now, station, adapter});
    if (!update.Ok()) {
        error = update.Error();
        return std::nullopt;
    }
    return update.Changed();
}

bool PostgresRecordStore::Begin(AttemptRecord& record, std::string& error) {
    Result insert(m_connection,
                  "INSERT INTO attempts (started_at, station, adapter, address, name, method,"
                  " image_path, image_size, image_sha256, attempt, version, ended_at, outcome,"
                  " reason) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11,"
                  " nullif($12, ''), nullif($13, ''), $14) RETURNING id",
                  {record.started_at, record.station, record.adapter, Lower(record.address),
                   record.name, record.method, record.image_path, std::to_string(record.image_size),
                   record.image_sha256, std::to_string(record.attempt), record.version,
                   record.ended_at, record.outcome, record.reason});
    if (!insert.Ok()) {
        error = insert.Error();
        return false;
    }
    record.id = insert.Int(0, 0);
    return true;
}

ClaimResult PostgresRecordStore::Claim(AttemptRecord& record, std::string& error) {
    const std::string address = Lower(record.address);
    if (!Exec(m_connection, "BEGIN", error)) return ClaimResult::Failed;
    ClaimResult result = ClaimResult::Failed;
    if (Exec(m_connection, kUnitLock, error, {address})) {
        // Read after the lock: a statement's snapshot then holds every end committed before.
        Result query(m_connection,
                     "SELECT outcome IS NULL FROM attempts WHERE address = $1"
                     " AND (outcome IS NULL OR (outcome = 'updated' AND image_sha256 = $2))"
                     " ORDER BY outcome IS NULL DESC LIMIT 1",
                     {address, record.image_sha256});
        if (!query.Ok()) {
            error = query.Error();
        } else if (query.Rows() > 0) {
            result =
                query.Text(0, 0) == "t" ? ClaimResult::InProgress : ClaimResult::AlreadyUpdated;
        } else if (Begin(record, error)) {
            result = ClaimResult::Claimed;
        }
    }
    if (result == ClaimResult::Claimed && Exec(m_connection, "COMMIT", error)) return result;
    Rollback(m_connection);
    return result == ClaimResult::Claimed ? ClaimResult::Failed : result;
}

bool PostgresRecordStore::End(const AttemptRecord& record, std::string& error) {
    const std::string id = std::to_string(record.id);
    if (!Exec(m_connection, "BEGIN", error)) return false;
    bool ok = Exec(m_connection,
                   "SELECT pg_advisory_xact_lock(hashtext(address)) FROM attempts WHERE id = $1",
                   error, {id});
    if (ok) {
        Result update(m_connection,
                      "UPDATE attempts SET ended_at = $1, method = $2, outcome = $3,"
                      " verified = $4, reason = $5, phase = $6, bytes = $7, seconds = $8,"
                      " bytes_per_s = $9 WHERE id = $10",
                      {record.ended_at, record.method, record.outcome, record.verified ? "1" : "0",
                       record.reason, record.phase, std::to_string(record.bytes),
                       Exact(record.seconds), Exact(record.bytes_per_s), id});
        if (!update.Ok()) {
            error = update.Error();
            ok = false;
        } else if (update.Changed() != 1) {
            error = "the attempt's row is gone";
            ok = false;
        }
    }
    if (ok && Exec(m_connection, "COMMIT", error)) return true;
    Rollback(m_connection);
    return false;
}

bool PostgresRecordStore::WasUpdated(const std::string& address, const std::string& sha256) const {
    Result query(m_connection,
                 "SELECT 1 FROM attempts WHERE address = $1 AND image_sha256 = $2"
                 " AND outcome = 'updated' LIMIT 1",
                 {Lower(address), sha256});
    return query.Ok() && query.Rows() > 0;
}

std::vector<AttemptRecord> PostgresRecordStore::Rows(const HistoryFilter& filter) const {
    const std::string sql = std::string("SELECT ") + kColumns +
                            " FROM attempts WHERE ($1 = '' OR image_sha256 = $1)"
                            " AND ($2 = '' OR address = lower($2) OR name = $2)"
                            " AND ($3 = '' OR started_at >= $3) ORDER BY id";
    Result query(m_connection, sql.c_str(), {filter.imageSha256, filter.device, filter.since});
    std::vector<AttemptRecord> rows;
    for (int i = 0; query.Ok() && i < query.Rows(); ++i) {
        AttemptRecord r;
        int c = 0;
        r.id = query.Int(i, c++);
        r.started_at = query.Text(i, c++);
        r.ended_at = query.Text(i, c++);
        r.station = query.Text(i, c++);
        r.adapter = query.Text(i, c++);
        r.address = query.Text(i, c++);
        r.name = query.Text(i, c++);
        r.method = query.Text(i, c++);
        r.image_path = query.Text(i, c++);
        r.image_size = query.Int(i, c++);
        r.image_sha256 = query.Text(i, c++);
        r.outcome = query.Text(i, c++);
        r.verified = query.Int(i, c++) != 0;
        r.reason = query.Text(i, c++);
        r.phase = query.Text(i, c++);
        r.bytes = query.Int(i, c++);
        r.seconds = query.Real(i, c++);
        r.bytes_per_s = query.Real(i, c++);
        r.attempt = static_cast<int>(query.Int(i, c++));
        r.version = query.Text(i, c++);
        rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace mirelo

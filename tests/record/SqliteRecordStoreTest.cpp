#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "record/SqliteRecordStore.h"
#include "support/AttemptRows.h"
#include "support/TempDir.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

std::unique_ptr<SqliteRecordStore> OpenOrFail(const std::filesystem::path& path,
                                              bool forWriting = true) {
    std::string error;
    auto store = SqliteRecordStore::Open(path.string(), forWriting, error);
    EXPECT_TRUE(store) << error;
    return store;
}

// Runs `sql` on the file outside the store, as another program would.
void Exec(const std::filesystem::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(SqliteRecordStoreTest, AttemptIsWrittenOpenThenCompleted) {
    TempDir dir;
    auto store = OpenOrFail(dir / "history.db");
    AttemptRecord row = Attempt("00:02:5B:10:00:01", "aa");
    std::string error;
    ASSERT_TRUE(store->Begin(row, error)) << error;
    // Taken: the row is there, open, before the unit's connection.
    auto rows = store->Rows({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "");
    EXPECT_EQ(rows[0].ended_at, "");
    EXPECT_EQ(rows[0].address, "00:02:5b:10:00:01");
    Complete(*store, row, "updated");
    rows = store->Rows({});
    ASSERT_EQ(rows.size(), 1u);
    const AttemptRecord& r = rows[0];
    EXPECT_EQ(r.started_at, "2026-12-01T10:00:00.000Z");
    EXPECT_EQ(r.ended_at, "2026-12-01T10:01:00.000Z");
    EXPECT_EQ(r.station, "rig-1");
    EXPECT_EQ(r.method, "bootloader");
    EXPECT_EQ(r.image_size, 13418);
    EXPECT_EQ(r.outcome, "updated");
    EXPECT_EQ(r.bytes, 2048);
    EXPECT_DOUBLE_EQ(r.seconds, 2.5);
    EXPECT_DOUBLE_EQ(r.bytes_per_s, 819.2);
    EXPECT_EQ(r.version, "3.0.0.5");
    // Completing an attempt the record does not hold is an error, not a silent no-op.
    AttemptRecord ghost = row;
    ghost.id = 999;
    EXPECT_FALSE(store->End(ghost, error));
}

TEST(SqliteRecordStoreTest, AttemptsLeftOpenByAnEndedProcessBecomeInterrupted) {
    TempDir dir;
    {
        auto store = OpenOrFail(dir / "history.db");
        AttemptRecord done = Attempt("00:02:5b:10:00:01", "aa");
        AttemptRecord open = Attempt("00:02:5b:10:00:02", "aa");
        // Another station sharing the file, with a unit in progress.
        AttemptRecord elsewhere = Attempt("00:02:5b:10:00:03", "aa");
        elsewhere.station = "rig-2";
        std::string error;
        ASSERT_TRUE(store->Begin(done, error));
        Complete(*store, done, "updated");
        ASSERT_TRUE(store->Begin(open, error));
        ASSERT_TRUE(store->Begin(elsewhere, error));
    }  // the process ends with one attempt open
    auto store = OpenOrFail(dir / "history.db");
    std::string error;
    EXPECT_EQ(store->CloseInterrupted("rig-1", "sim", "2026-12-01T11:00:00.000Z", error), 1);
    EXPECT_EQ(store->CloseInterrupted("rig-1", "sim", "2026-12-01T11:00:01.000Z", error), 0);
    const auto rows = store->Rows({});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].outcome, "updated");
    EXPECT_EQ(rows[1].outcome, "interrupted");
    EXPECT_EQ(rows[1].ended_at, "2026-12-01T11:00:00.000Z");
    EXPECT_EQ(rows[2].outcome, "");
    // An interrupted attempt is no update: the unit is taken again.
    EXPECT_FALSE(store->WasUpdated("00:02:5b:10:00:02", "aa"));
}

TEST(SqliteRecordStoreTest, UpdatedMeansThisUnitThisImageThisOutcome) {
    TempDir dir;
    auto store = OpenOrFail(dir / "history.db");
    std::string error;
    for (const auto& [address, sha, outcome] :
         {std::tuple{"00:02:5b:10:00:01", "aa", "updated"},
          std::tuple{"00:02:5b:10:00:02", "aa", "failed"},
          std::tuple{"00:02:5b:10:00:03", "aa", "not_verified"}}) {
        AttemptRecord row = Attempt(address, sha);
        ASSERT_TRUE(store->Begin(row, error));
        Complete(*store, row, outcome);
    }
    EXPECT_TRUE(store->WasUpdated("00:02:5B:10:00:01", "aa"));
    EXPECT_FALSE(store->WasUpdated("00:02:5b:10:00:01", "bb"));
    EXPECT_FALSE(store->WasUpdated("00:02:5b:10:00:02", "aa"));
    EXPECT_FALSE(store->WasUpdated("00:02:5b:10:00:03", "aa"));
}

TEST(SqliteRecordStoreTest, FiltersOfHistory) {
    TempDir dir;
    auto store = OpenOrFail(dir / "history.db");
    std::string error;
    AttemptRecord a = Attempt("00:02:5b:10:00:01", "aa", "2026-11-30T23:59:59.000Z");
    AttemptRecord b = Attempt("00:02:5b:10:00:02", "bb", "2026-12-01T00:00:00.000Z");
    b.name = "Tag 2";
    ASSERT_TRUE(store->Begin(a, error));
    ASSERT_TRUE(store->Begin(b, error));
    const struct {
        HistoryFilter filter;
        std::vector<std::string> addresses;
    } cases[] = {
        {{}, {"00:02:5b:10:00:01", "00:02:5b:10:00:02"}},
        {{"bb", "", ""}, {"00:02:5b:10:00:02"}},
        {{"", "00:02:5B:10:00:01", ""}, {"00:02:5b:10:00:01"}},
        {{"", "Tag 2", ""}, {"00:02:5b:10:00:02"}},
        {{"", "tag 2", ""}, {}},
        {{"", "", "2026-12-01"}, {"00:02:5b:10:00:02"}},
        {{"aa", "", "2026-12-01"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> addresses;
        for (const auto& row : store->Rows(c.filter)) addresses.push_back(row.address);
        EXPECT_EQ(addresses, c.addresses)
            << c.filter.imageSha256 << "|" << c.filter.device << "|" << c.filter.since;
    }
}

TEST(SqliteRecordStoreTest, NewDatabaseIsVersionedAndInWalMode) {
    TempDir dir;
    OpenOrFail(dir / "history.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "history.db").c_str(), &db), SQLITE_OK);
    auto single = [&](const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        sqlite3_step(stmt);
        const std::string value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return value;
    };
    EXPECT_EQ(single("PRAGMA user_version"), std::to_string(SqliteRecordStore::kSchemaVersion));
    EXPECT_EQ(single("PRAGMA journal_mode"), "wal");
    sqlite3_close(db);
}

// Several processes open one new record at the same moment (stations started together, the
// workers of a batch): each one opens it and writes its row. The first of them to put the new
// file in WAL mode must not make the others fail.
TEST(SqliteRecordStoreTest, ProcessesOpeningANewRecordTogetherAllOpenIt) {
    constexpr int kProcesses = 8;
    for (int round = 0; round < 25; ++round) {
        TempDir dir;
        const std::string path = (dir / "history.db").string();
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // Every child waits for the pipe to close, so that all open at once.
                ::close(ready[1]);
                char byte = 0;
                [[maybe_unused]] const ssize_t got = ::read(ready[0], &byte, 1);
                std::string error;
                auto store = SqliteRecordStore::Open(path, true, error);
                AttemptRecord row = Attempt("00:02:5b:00:00:0" + std::to_string(i), "aa");
                const bool ok = store && store->Begin(row, error);
                ::_exit(ok ? 0 : 1);
            }
            children.push_back(pid);
        }
        ::close(ready[0]);
        ::close(ready[1]);
        int failed = 0;
        for (const pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        }
        ASSERT_EQ(failed, 0) << "round " << round;
        EXPECT_EQ(OpenOrFail(path)->Rows({}).size(), static_cast<size_t>(kProcesses));
    }
}

// A record that cannot be opened, read or written is refused with a reason that names the
// file, and nothing in it is changed.
TEST(SqliteRecordStoreTest, UnusableFilesAreRefused) {
    TempDir dir;
    const auto corrupt = dir.Write("corrupt.db", std::string(4096, 'x'));
    const auto newer = dir / "newer.db";
    Exec(newer, "PRAGMA user_version=99");
    const auto readOnly = dir / "readonly.db";
    OpenOrFail(readOnly);
    ::chmod(readOnly.c_str(), 0444);
    const auto missingFolder = dir / "no-such-folder" / "history.db";
    const bool root = ::geteuid() == 0;
    const struct {
        std::filesystem::path path;
        bool forWriting;
        const char* reason;
    } cases[] = {
        {corrupt, true, "file is not a database"},
        {corrupt, false, "file is not a database"},
        {newer, true, "made by a newer version of the tool (schema 99"},
        {missingFolder, true, "unable to open database file"},
        {dir / "absent.db", false, "unable to open database file"},
        {readOnly, true, "readonly"},
    };
    for (const auto& c : cases) {
        if (root && c.path == readOnly) continue;  // root writes whatever the mode says
        SCOPED_TRACE(c.path.string());
        std::string error;
        EXPECT_FALSE(SqliteRecordStore::Open(c.path.string(), c.forWriting, error));
        EXPECT_EQ(error.rfind(c.path.string() + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
    EXPECT_EQ(ReadFile(corrupt), std::string(4096, 'x'));
}

// A database of an earlier schema (here the empty one) is brought to the current version.
TEST(SqliteRecordStoreTest, OlderSchemaIsMigrated) {
    TempDir dir;
    const auto path = dir / "history.db";
    Exec(path, "CREATE TABLE unrelated (x INTEGER)");
    auto store = OpenOrFail(path);
    AttemptRecord row = Attempt("00:02:5b:10:00:01", "aa");
    std::string error;
    EXPECT_TRUE(store->Begin(row, error)) << error;
    EXPECT_EQ(store->Rows({}).size(), 1u);
}

}  // namespace

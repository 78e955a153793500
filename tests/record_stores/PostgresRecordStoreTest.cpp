#include <gtest/gtest.h>

#include "record/PostgresRecordStore.h"
#include "record_stores/RecordStoreTestSupport.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

class PostgresRecordStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(server.Error(), ""); }

    PostgresServer& server = SharedServer();
};

// The schema carries its version, and the database itself allows one open attempt per unit,
// whoever writes the row.
TEST_F(PostgresRecordStoreTest, SchemaIsVersionedAndAllowsOneOpenAttemptPerUnit) {
    const std::string database = server.CreateDatabase();
    const std::string url = server.Url(database);
    std::string error;
    auto store = PostgresRecordStore::Open(url, true, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(server.Exec(database, "DO $$ BEGIN IF (SELECT version FROM record_schema) <> " +
                                        std::to_string(PostgresRecordStore::kSchemaVersion) +
                                        " THEN RAISE 'wrong version'; END IF; END $$"),
              "");
    AttemptRecord first = Attempt("00:02:5b:10:00:01", "aa");
    AttemptRecord second = Attempt("00:02:5B:10:00:01", "bb");
    ASSERT_TRUE(store->Begin(first, error)) << error;
    EXPECT_FALSE(store->Begin(second, error));
    EXPECT_NE(error.find("attempts_one_open"), std::string::npos) << error;
    ASSERT_TRUE(Complete(*store, first, "failed"));
    EXPECT_TRUE(store->Begin(second, error)) << error;
    // Opening again (another station starting) keeps the rows.
    ASSERT_TRUE(PostgresRecordStore::Open(url, true, error)) << error;
    EXPECT_EQ(store->Rows({}).size(), 2u);
}

// A database that cannot be reached, read or written is refused with a reason that names it
// (never with its password), and nothing in it is changed.
TEST_F(PostgresRecordStoreTest, UnusableDatabasesAreRefused) {
    const std::string newer = server.CreateDatabase();
    ASSERT_EQ(server.Exec(newer,
                          "CREATE TABLE record_schema (version INTEGER NOT NULL);"
                          " INSERT INTO record_schema VALUES (99)"),
              "");
    const std::string empty = server.CreateDatabase();
    const std::string shared = server.CreateDatabase();
    {
        std::string error;
        ASSERT_TRUE(PostgresRecordStore::Open(server.Url(shared), true, error)) << error;
    }
    // A role that may read the record but not write it.
    ASSERT_EQ(server.Exec("postgres", "CREATE ROLE reader LOGIN"), "");
    ASSERT_EQ(server.Exec(shared, "GRANT SELECT ON ALL TABLES IN SCHEMA public TO reader"), "");
    const std::string readerUrl = server.Url(shared, "reader");
    const std::string noServer =
        "postgresql://mirelo:s3cret@/record?host=" + (server.Directory() / "absent").string();
    const struct {
        std::string url;
        bool forWriting;
        const char* reason;
    } cases[] = {
        {noServer, true, "No such file or directory"},
        {server.Url("absent"), false, "database \"absent\" does not exist"},
        {server.Url(newer), true, "made by a newer version of the tool (schema 99"},
        {server.Url(newer), false, "made by a newer version of the tool (schema 99"},
        {server.Url(empty), false, "holds no upgrade record"},
        {readerUrl, true, "permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string error;
        EXPECT_FALSE(OpenRecordStore(c.url, c.forWriting, error));
        const std::string shown = PostgresRecordStore::Redacted(c.url);
        EXPECT_EQ(error.rfind(shown + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
    // The refused writer changed nothing; the reader still reads.
    std::string error;
    auto reader = PostgresRecordStore::Open(readerUrl, false, error);
    ASSERT_TRUE(reader) << error;
    EXPECT_TRUE(reader->Rows({}).empty());
    // The empty database was only read.
    EXPECT_NE(server.Exec(empty, "SELECT 1 FROM record_schema"), "");
}

// A station that holds a unit's lock (here stuck inside its transaction) makes a claim on that
// unit fail after the lock time-out, not wait for ever; other units are claimed meanwhile.
TEST_F(PostgresRecordStoreTest, AClaimWaitsForALockOnlySoLong) {
    const std::string database = server.CreateDatabase();
    std::string error;
    auto store = PostgresRecordStore::Open(
        server.Url(database) + "&options=-c%20lock_timeout%3D200", true, error);
    ASSERT_TRUE(store) << error;
    PGconn* stuck = PQconnectdb(server.Url(database).c_str());
    ASSERT_EQ(PQstatus(stuck), CONNECTION_OK);
    PQclear(PQexec(stuck, "BEGIN"));
    PQclear(PQexec(stuck, "SELECT pg_advisory_xact_lock(hashtext('00:02:5b:10:00:01'))"));
    AttemptRecord locked = Attempt("00:02:5b:10:00:01", "aa");
    EXPECT_EQ(store->Claim(locked, error), ClaimResult::Failed);
    EXPECT_NE(error.find("lock timeout"), std::string::npos) << error;
    AttemptRecord other = Attempt("00:02:5b:10:00:02", "aa");
    EXPECT_EQ(store->Claim(other, error), ClaimResult::Claimed) << error;
    PQclear(PQexec(stuck, "COMMIT"));
    PQfinish(stuck);
    EXPECT_EQ(store->Claim(locked, error), ClaimResult::Claimed) << error;
    EXPECT_EQ(store->Rows({}).size(), 2u);
}

TEST(PostgresRecordStoreUrlTest, PasswordsAreNeverShown) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"postgresql://rig:s3cret@db.example:5432/record",
         "postgresql://rig:***@db.example:5432/record"},
        {"postgres://rig:p@ss@db/record", "postgres://rig:***@db/record"},
        {"postgresql://rig@db/record?sslmode=require&password=x&port=1",
         "postgresql://rig@db/record?sslmode=require&password=***&port=1"},
        {"postgresql://db:5432/record", "postgresql://db:5432/record"},
        {"postgresql:///record?host=/run/a@b", "postgresql:///record?host=/run/a@b"},
    };
    for (const auto& c : cases) EXPECT_EQ(PostgresRecordStore::Redacted(c.url), c.shown);
}

}  // namespace

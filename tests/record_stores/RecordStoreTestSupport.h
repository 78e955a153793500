#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "record/RecordStore.h"
#include "support/PostgresServer.h"
#include "support/TempDir.h"

namespace mirelo::test {

// The server the PostgreSQL cases of this program share, started by the first that asks.
inline PostgresServer& SharedServer() {
    static PostgresServer server;
    return server;
}

inline AttemptRecord Attempt(const std::string& address, const std::string& sha,
                             const std::string& startedAt = "2026-12-01T10:00:00.000Z") {
    AttemptRecord row;
    row.started_at = startedAt;
    row.station = "rig-1";
    row.adapter = "sim";
    row.address = address;
    row.name = "Tag 1";
    row.image_path = "/images/a.img";
    row.image_size = 13418;
    row.image_sha256 = sha;
    row.attempt = 1;
    row.version = "3.0.0.5";
    return row;
}

inline bool Complete(RecordStore& store, AttemptRecord& row, const std::string& outcome) {
    row.ended_at = "2026-12-01T10:01:00.000Z";
    row.method = "bootloader";
    row.outcome = outcome;
    row.verified = outcome == "updated";
    row.reason = outcome == "updated" ? "done" : "Update failed because image is corrupted.";
    row.phase = outcome == "updated" ? "" : "restart";
    row.bytes = 2048;
    row.seconds = 2.5;
    row.bytes_per_s = 819.2;
    std::string error;
    const bool ok = store.End(row, error);
    EXPECT_TRUE(ok) << error;
    return ok;
}

// Each case runs on both sides of the record: an SQLite file and a PostgreSQL database.
class RecordStoreTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "sqlite") {
            location = (dir / "history.db").string();
        } else {
            ASSERT_EQ(SharedServer().Error(), "");
            const std::string database = SharedServer().CreateDatabase();
            ASSERT_NE(database, "");
            location = SharedServer().Url(database);
        }
        store = OpenOrFail();
        ASSERT_TRUE(store);
    }

    // Another connection to the same record, as another process or station has.
    std::unique_ptr<RecordStore> OpenOrFail(bool forWriting = true) {
        std::string error;
        auto opened = OpenRecordStore(location, forWriting, error);
        EXPECT_TRUE(opened) << error;
        return opened;
    }

    TempDir dir;
    std::string location;
    std::unique_ptr<RecordStore> store;
};

}  // namespace mirelo::test

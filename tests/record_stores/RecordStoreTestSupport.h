#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "record/RecordStore.h"
#include "support/AttemptRows.h"
#include "support/PostgresServer.h"
#include "support/TempDir.h"

namespace mirelo::test {

// The server the PostgreSQL cases of this program share, started by the first that asks.
inline PostgresServer& SharedServer() {
    static PostgresServer server;
    return server;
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

#include <sqlite3.h>

#include "BatchFixture.h"
#include "app/ExitStatus.h"
#include "batch/RecordedUpdate.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

class RecordedUpdateTest : public BatchTest {
protected:
    int RunUpdate(const std::string& device, bool json = false) {
        OneShotOutput output{err};
        if (json) dlg->Model().SetObserver(&events);
        UpdateRequest request;
        request.image = image;
        request.device = device;
        request.scanSeconds = 3;
        request.timeoutSeconds = 5;
        const int status = RecordedUpdate(*dlg, loop, *store, output,
                                          {"rig", "sim", "3.0.0.5", [this] { return Stamp(); }},
                                          json ? &events : nullptr)
                               .Run(request);
        dlg->Model().SetObserver(nullptr);
        return status;
    }
};

// An update by name writes the row a batch would, and the next batch skips that unit.
TEST_F(RecordedUpdateTest, AnUpdatedUnitIsSkippedByTheNextBatch) {
    Boot(Fleet(2));
    ASSERT_EQ(RunUpdate("Tag 02"), kExitOk) << err.str();
    auto rows = store->Rows({});
    ASSERT_EQ(rows.size(), 1u);
    const AttemptRecord& row = rows[0];
    EXPECT_EQ(row.address, UnitAddress(2));
    EXPECT_EQ(row.name, "Tag 02");
    EXPECT_EQ(row.outcome, "updated");
    EXPECT_EQ(row.method, "bootloader");
    EXPECT_EQ(row.station, "rig");
    EXPECT_EQ(row.version, "3.0.0.5");
    EXPECT_EQ(row.image_path, image);
    EXPECT_EQ(row.image_sha256.size(), 64u);
    EXPECT_GT(row.bytes, 0);
    EXPECT_GT(row.seconds, 0);
    EXPECT_FALSE(row.ended_at.empty());
    EXPECT_EQ(Dump(UnitAddress(2))["outcome"], "complete");

    BatchRequest request = Request();
    request.selection.SetAll();
    EXPECT_EQ(RunBatch(request), kExitOk) << err.str();
    EXPECT_EQ(RowsText(), (std::vector<std::string>{UnitAddress(2) + " updated 1",
                                                    UnitAddress(1) + " updated 1",
                                                    UnitAddress(2) + " skipped 1"}));
}

// With --json the run is told in the events of a batch, for its one unit, in their order.
TEST_F(RecordedUpdateTest, JsonLinesOfAnUpdate) {
    Boot(Fleet(2, {{1, R"({"batteryLow": "data"})"}}));
    for (const auto& [unit, outcome, exitStatus] :
         {std::tuple{2, "updated", kExitOk}, std::tuple{1, "failed", kExitFailed}}) {
        SCOPED_TRACE(outcome);
        jsonLines.str("");
        ASSERT_EQ(RunUpdate(UnitAddress(unit), true), exitStatus) << err.str();
        const auto events = Events();
        std::vector<std::string> kinds;
        for (const auto& event : events) {
            EXPECT_EQ(event["schema"], 1);
            EXPECT_TRUE(event.contains("time"));
            const std::string kind = event["event"];
            if (kind.rfind("unit_", 0) == 0) {
                EXPECT_EQ(event["address"], UnitAddress(unit));
            }
            // Runs of progress and log events fold into one entry each.
            if (kinds.empty() || kinds.back() != kind || kind == "unit_started") {
                kinds.push_back(kind);
            }
        }
        ASSERT_GE(kinds.size(), 5u) << jsonLines.str();
        EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 3),
                  (std::vector<std::string>{"batch_started", "unit_seen", "unit_started"}));
        EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
                  (std::vector<std::string>{"unit_ended", "batch_ended"}));
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), "unit_log"), kinds.end());
        const auto& ended = events[events.size() - 2];
        EXPECT_EQ(ended["outcome"], outcome);
        EXPECT_EQ(ended["method"], "bootloader");
        EXPECT_EQ(ended["attempt"], 1);
        EXPECT_EQ(events.back()["exit_status"], exitStatus);
        EXPECT_EQ(events.back()["updated"], exitStatus == kExitOk ? 1 : 0);
        EXPECT_EQ(events.back()["failed"], exitStatus == kExitOk ? 0 : 1);
        // Progress goes out as events only.
        EXPECT_EQ(err.str().find("UPGRADE_PROGRESS="), std::string::npos);
        int last = -1;
        for (const auto& event : events) {
            if (event["event"] != "unit_progress") continue;
            EXPECT_GT(event["percent"].get<int>(), last);
            last = event["percent"];
        }
        if (exitStatus == kExitOk) {
            EXPECT_EQ(last, 100);
        }
    }
}

// A failed run is recorded with its reason and phase; a device that is not found, or an image
// refused before any device is looked for, writes no row.
TEST_F(RecordedUpdateTest, FailuresAndRunsThatTookNoUnit) {
    Boot(Fleet(2, {{1, R"({"batteryLow": "data"})"},
                   {2, R"({"noAnswer": {"step": "data", "offset": 64}})"}}));
    EXPECT_EQ(RunUpdate(UnitAddress(1)), kExitFailed) << err.str();
    EXPECT_EQ(RunUpdate("Tag 02"), kExitFailed) << err.str();
    EXPECT_EQ(RunUpdate("Tag 09"), kExitNotFound) << err.str();
    image = dir.Write("empty.img", "").string();
    EXPECT_NE(RunUpdate("Tag 01"), kExitOk);

    const auto rows = store->Rows({});
    ASSERT_EQ(rows.size(), 2u) << err.str();
    EXPECT_EQ(rows[0].outcome, "failed");
    EXPECT_EQ(rows[0].reason, "Update failed because battery level is low.");
    EXPECT_EQ(rows[1].outcome, "timed_out");
    EXPECT_EQ(rows[1].phase, "transfer");
    EXPECT_EQ(rows[1].reason.rfind("No progress for 5 s", 0), 0u) << rows[1].reason;
    // The report still reaches the caller's stream.
    EXPECT_NE(err.str().find("Device \"Tag 09\" was not found."), std::string::npos) << err.str();
}

// A record that refuses the attempt's row ends the run before the device is connected; one
// that cannot be written at all ends it before any device is looked for.
TEST_F(RecordedUpdateTest, ARecordThatCannotBeWrittenTouchesNoDevice) {
    const struct {
        const char* sql;
        int exitStatus;
        const char* error;
    } cases[] = {
        {"DROP TABLE attempts", kExitUsage, "no such table: attempts"},
        {"CREATE TRIGGER refuse BEFORE INSERT ON attempts BEGIN SELECT RAISE(ABORT, 'disk "
         "full'); END",
         kExitFailed, "disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        ASSERT_TRUE(StartAfresh());
        Boot(Fleet(1));
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "history.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        err.str("");
        EXPECT_EQ(RunUpdate("Tag 01"), c.exitStatus);
        EXPECT_NE(err.str().find(std::string("The record cannot be written: ") + c.error),
                  std::string::npos)
            << err.str();
        EXPECT_TRUE(Dump(UnitAddress(1)).is_null());
        // The scan the run started stops once the host answers.
        loop.AdvanceBy(100);
        EXPECT_EQ(dlg->BleInterface()->State(), ConnectionState::Idle);
        EXPECT_FALSE(dlg->BleInterface()->Scanning());
    }
}

}  // namespace

/*
 * Tests ControllerRecord, which writes runs started by hand in the window into the same SQLite
 * record a batch uses. Each test boots a simulated fleet, makes a recorder over the dialog and
 * loop, then drives the window as an operator would through RunByHand. The first test checks the
 * rows written for success, a battery failure and an abort, and that a later batch reads them. The
 * second test checks that a record that cannot be opened, or later cannot be written, is reported
 * once in the status log while updates still complete.
 */
#include <sqlite3.h>

#include "BatchFixture.h"
#include "app/ExitStatus.h"
#include "batch/ControllerRecord.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

class ControllerRecordTest : public BatchTest {
protected:
    std::unique_ptr<ControllerRecord> Recorder(SqliteRecordStore* into,
                                               const std::string& openError = "") {
        // The origin gives the station, adapter and version, and Stamp gives times, so these rows
        // match a batch's rows.
        auto recorder = std::make_unique<ControllerRecord>(
            *dlg, loop, into, RecordOrigin{"rig", "sim", "3.0.0.5", [this] { return Stamp(); }},
            openError);
        // Drains the loop before returning, so a check of ErrorLogs right after creation sees
        // anything the recorder logged as it started.
        loop.RunUntilIdle();
        return recorder;
    }

    // The operator chooses the image, selects `name` and presses Upgrade; the run ends.
    void RunByHand(const std::string& name) {
        dlg->SetImagePath(image);
        ScanAndSelect(name);
        dlg->UpdateOrAbort();
        RunUntilIdleWindow();
    }

    // The status log's error lines since the last take.
    std::vector<std::string> ErrorLogs() {
        std::vector<std::string> errors;
        for (const auto& line : TakeLogs()) {
            // Ten is the length of "LOG_ERROR ", so only the message text is kept.
            if (line.rfind("LOG_ERROR ", 0) == 0) errors.push_back(line.substr(10));
        }
        return errors;
    }
};

// Runs started in the window are rows as a batch writes them; a later batch skips the unit
// upgraded by hand.
TEST_F(ControllerRecordTest, RunsByHandAreRecordedAndTheNextBatchSkipsThem) {
    Boot(Fleet(3, {{3, R"({"batteryLow": "data"})"}}));
    auto recorder = Recorder(store.get());
    RunByHand("Tag 02");
    RunByHand("Tag 03");
    // The operator aborts a run in the middle of its transfer.
    dlg->SetImagePath(image);
    ScanAndSelect("Tag 01");
    dlg->UpdateOrAbort();
    // Waiting for 30 percent puts the abort inside the transfer, which is why the third row's
    // phase is "transfer".
    ASSERT_TRUE(loop.RunUntil([&] { return Model().Progress() >= 30; }));
    dlg->UpdateOrAbort();
    RunUntilIdleWindow();

    const auto rows = store->Rows({});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].address, UnitAddress(2));
    EXPECT_EQ(rows[0].name, "Tag 02");
    EXPECT_EQ(rows[0].outcome, "updated");
    EXPECT_EQ(rows[0].reason, "Device has been updated successfully.");
    EXPECT_EQ(rows[0].method, "bootloader");
    EXPECT_EQ(rows[0].image_path, image);
    EXPECT_EQ(rows[0].image_sha256.size(), 64u);
    EXPECT_GT(rows[0].bytes, 0);
    EXPECT_FALSE(rows[0].ended_at.empty());
    EXPECT_EQ(rows[1].outcome, "failed");
    EXPECT_EQ(rows[1].reason, "Update failed because battery level is low.");
    EXPECT_EQ(rows[2].outcome, "aborted");
    EXPECT_EQ(rows[2].phase, "transfer");
    EXPECT_EQ(Dump(UnitAddress(2))["outcome"], "complete");

    // The batch's skipped row for unit 2 can only come from the updated row the window wrote.
    recorder.reset();
    BatchRequest request = Request();
    request.selection.SetAddressPrefix(UnitAddress(2));
    EXPECT_EQ(RunBatch(request), kExitOk) << err.str();
    EXPECT_EQ(store->Rows({}).back().outcome, "skipped");
}

// A record the window cannot use is said once in the status log; the runs go on unrecorded.
TEST_F(ControllerRecordTest, AnUnusableRecordIsSaidOnceAndRunsGoOn) {
    Boot(Fleet(2));
    {
        // No store, only the open error; this is how a recorder is made when the database could
        // not be opened.
        auto recorder = Recorder(nullptr, "/ro/history.db: unable to open database file");
        EXPECT_EQ(ErrorLogs(), std::vector<std::string>{
                                   "The upgrade record cannot be opened: /ro/history.db: unable "
                                   "to open database file. Runs are not recorded in this "
                                   "session."});
        RunByHand("Tag 01");
        EXPECT_EQ(Dump(UnitAddress(1))["outcome"], "complete");
        // Empty here means a run after the open error logs nothing more.
        EXPECT_TRUE(ErrorLogs().empty());
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "history.db").c_str(), &db), SQLITE_OK);
    // From now on the database refuses every insert into attempts with "disk full".
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse BEFORE INSERT ON attempts BEGIN SELECT "
                           "RAISE(ABORT, 'disk full'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    auto recorder = Recorder(store.get());
    RunByHand("Tag 02");
    EXPECT_EQ(Dump(UnitAddress(2))["outcome"], "complete");
    EXPECT_EQ(ErrorLogs(), std::vector<std::string>{"The upgrade record cannot be written: disk "
                                                    "full. Runs are not recorded in this "
                                                    "session."});
    // A second run adds no error line and no row: the failure is reported once and later runs
    // still complete.
    RunByHand("Tag 01");
    EXPECT_TRUE(ErrorLogs().empty());
    EXPECT_TRUE(store->Rows({}).empty());
}

}  // namespace

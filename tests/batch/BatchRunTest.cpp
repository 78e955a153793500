#include <sqlite3.h>

#include <csignal>
#include <set>

#include "BatchFixture.h"
#include "app/ExitStatus.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

constexpr int kFleetSize = 50;

// Of fifty units: a battery too low (a failure a retry cannot mend), a link dropped as the
// transfer starts and a unit that stops answering in the middle of it (failures a retry may
// mend, that here come back).
const std::map<int, std::string> kFailing = {
    {7, R"({"batteryLow": "data"})"},
    {23, R"({"dropLink": {"step": "data", "offset": 0}})"},
    {41, R"({"noAnswer": {"step": "data", "offset": 64}})"},
};

std::vector<std::string> RowsOf(const std::vector<std::string>& rows, const std::string& address) {
    std::vector<std::string> found;
    for (const auto& row : rows) {
        if (row.rfind(address + " ", 0) == 0) found.push_back(row.substr(address.size() + 1));
    }
    return found;
}

TEST_F(BatchTest, FiftyUnitsWithFailingOnesThenASecondRunSkipsThem) {
    Boot(Fleet(kFleetSize, kFailing));
    BatchRequest request = Request();
    request.selection.SetNamePrefix("Tag ");
    request.unit.timeoutSeconds = 5;
    EXPECT_EQ(RunBatch(request), kExitFailed) << err.str();

    const auto rows = RowsText();
    for (int i = 1; i <= kFleetSize; ++i) {
        const std::string address = UnitAddress(i);
        SCOPED_TRACE(address);
        const auto unitRows = RowsOf(rows, address);
        if (i == 7) {
            // Not retried: the battery would still be too low.
            EXPECT_EQ(unitRows, (std::vector<std::string>{"failed 1"}));
        } else if (kFailing.count(i)) {
            EXPECT_EQ(unitRows, (std::vector<std::string>{"timed_out 1", "timed_out 2"}));
        } else {
            EXPECT_EQ(unitRows, std::vector<std::string>{"updated 1"});
            // The unit's own check of what it received.
            const auto dump = Dump(address);
            ASSERT_TRUE(dump.is_object());
            EXPECT_EQ(dump["outcome"], "complete");
            EXPECT_EQ(dump["checksumsValid"], true);
            EXPECT_EQ(dump["identityPreserved"], true);
            EXPECT_EQ(dump["completedTransfers"], 1);
        }
    }
    const auto battery = store->Rows({"", UnitAddress(7), ""});
    ASSERT_EQ(battery.size(), 1u);
    EXPECT_EQ(battery[0].reason, "Update failed because battery level is low.");
    EXPECT_EQ(battery[0].method, "bootloader");
    // Units are taken in the order they were heard (the fleet's order), retries after every
    // other unit was taken once.
    const auto all = store->Rows({});
    ASSERT_GE(all.size(), static_cast<size_t>(kFleetSize));
    for (int i = 0; i < kFleetSize; ++i) EXPECT_EQ(all[i].address, UnitAddress(i + 1));
    const auto firstRetry = std::find_if(all.begin(), all.end(),
                                         [](const AttemptRecord& row) { return row.attempt == 2; });
    ASSERT_NE(firstRetry, all.end());
    EXPECT_EQ(firstRetry - all.begin(), kFleetSize);
    EXPECT_NE(err.str().find("Batch: 47 updated, 0 skipped, 3 failed, 0 pending;"),
              std::string::npos)
        << err.str();

    // The same command again: every unit updated is skipped without a connection; the failed
    // ones are taken again.
    std::filesystem::remove_all(dir / "dump");
    std::filesystem::create_directories(dir / "dump");
    err.str("");
    EXPECT_EQ(RunBatch(request), kExitFailed) << err.str();
    const auto again = RowsText();
    const std::vector<std::string> second(again.begin() + static_cast<long>(rows.size()),
                                          again.end());
    for (int i = 1; i <= kFleetSize; ++i) {
        if (kFailing.count(i)) continue;
        EXPECT_EQ(RowsOf(second, UnitAddress(i)), std::vector<std::string>{"skipped 1"});
        EXPECT_TRUE(Dump(UnitAddress(i)).is_null()) << UnitAddress(i);
    }
    EXPECT_EQ(RowsOf(second, UnitAddress(7)), std::vector<std::string>{"failed 1"});
    EXPECT_NE(err.str().find("Batch: 0 updated, 47 skipped, 3 failed, 0 pending;"),
              std::string::npos)
        << err.str();
}

// A process that ended in the middle of a unit leaves its row open: the next run marks it
// interrupted, skips the units done and finishes the rest.
TEST_F(BatchTest, TheRunAfterAKilledOneFinishesTheRest) {
    Boot(Fleet(6));
    BatchRequest request = Request();
    request.selection.SetAll();
    request.count = 3;
    EXPECT_EQ(RunBatch(request), kExitOk) << err.str();
    std::set<std::string> updated;
    for (const auto& row : store->Rows({})) updated.insert(row.address);
    ASSERT_EQ(updated.size(), 3u);
    std::string killedUnit;
    for (int i = 1; i <= 6 && killedUnit.empty(); ++i) {
        if (!updated.count(UnitAddress(i))) killedUnit = UnitAddress(i);
    }
    {
        AttemptRecord open = store->Rows({})[0];
        open.address = killedUnit;
        open.attempt = 1;
        open.ended_at.clear();
        open.outcome.clear();
        std::string error;
        ASSERT_TRUE(store->Begin(open, error)) << error;
    }
    store.reset();
    std::string error;
    store = SqliteRecordStore::Open((dir / "history.db").string(), true, error);
    ASSERT_TRUE(store) << error;

    request.count.reset();
    err.str("");
    EXPECT_EQ(RunBatch(request), kExitOk) << err.str();
    EXPECT_NE(err.str().find("1 attempt(s) of an earlier run were left open"), std::string::npos);
    std::map<std::string, std::vector<std::string>> byUnit;
    for (const auto& row : store->Rows({})) byUnit[row.address].push_back(row.outcome);
    for (int i = 1; i <= 6; ++i) {
        const std::string address = UnitAddress(i);
        const auto expected =
            address == killedUnit    ? std::vector<std::string>{"interrupted", "updated"}
            : updated.count(address) ? std::vector<std::string>{"updated", "skipped"}
                                     : std::vector<std::string>{"updated"};
        EXPECT_EQ(byUnit[address], expected) << address;
    }
}

// A stop signal at the first unit's transfer: once, the unit finishes and no other is taken;
// twice, the unit is aborted as the Abort button does.
TEST_F(BatchTest, StopSignals) {
    const struct {
        int signal;
        int times;
        const char* firstOutcome;
        int exitStatus;
    } cases[] = {
        {SIGINT, 1, "updated", kExitInterrupted},
        {SIGTERM, 1, "updated", kExitTerminated},
        {SIGINT, 2, "aborted", kExitInterrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.signal) + " x" + std::to_string(c.times));
        StartAfresh();
        Boot(Fleet(3));
        stop = 0;
        abort = 0;
        jsonLines.str("");
        // The signal handler's work, at the first progress of the first unit.
        bool sent = false;
        loop.SetTimer(0x7E57, 50, [&] {
            if (sent || jsonLines.str().find("\"unit_progress\"") == std::string::npos) return;
            sent = true;
            stop = c.signal;
            if (c.times == 2) abort = c.signal;
        });
        BatchRequest request = Request();
        request.selection.SetAll();
        EXPECT_EQ(RunBatch(request), c.exitStatus) << err.str();
        loop.KillTimer(0x7E57);
        const auto rows = store->Rows({});
        ASSERT_EQ(rows.size(), 1u) << err.str();
        EXPECT_EQ(rows[0].outcome, c.firstOutcome);
        if (c.times == 2) {
            EXPECT_EQ(rows[0].reason.rfind("Interrupted by SIGINT: the run was aborted.", 0), 0u)
                << rows[0].reason;
            EXPECT_EQ(rows[0].phase, "transfer");
        }
        EXPECT_EQ(dlg->BleInterface()->State(), ConnectionState::Idle);
    }
}

TEST_F(BatchTest, SelectionForms) {
    const std::string others =
        R"({"name": "Other 1", "address": "00:02:5b:20:00:01", "type": "bootloader"},
           {"name": null, "address": "00:02:5b:20:00:02", "type": "bootloader"})";
    dir.Write("list.txt",
              "# units of bay 2\n  00:02:5B:10:00:02  \n\nOther 1 # by name\nNot Here\n");
    dir.Write("short.txt", "00:02:5b:10:00:02\nOther 1\n");
    const struct {
        const char* name;
        std::function<void(BatchSelection&)> select;
        std::set<std::string> units;
        int exitStatus;
    } cases[] = {
        {"list with an absent unit",
         [&](BatchSelection& s) {
             std::string error;
             ASSERT_TRUE(s.ReadList((dir / "list.txt").string(), error)) << error;
         },
         {"00:02:5b:10:00:02", "00:02:5b:20:00:01"},
         kExitOk},
        {"list done before idle",
         [&](BatchSelection& s) {
             std::string error;
             ASSERT_TRUE(s.ReadList((dir / "short.txt").string(), error)) << error;
         },
         {"00:02:5b:10:00:02", "00:02:5b:20:00:01"},
         kExitOk},
        {"name prefix",
         [](BatchSelection& s) { s.SetNamePrefix("Tag"); },
         {"00:02:5b:10:00:01", "00:02:5b:10:00:02", "00:02:5b:10:00:03"},
         kExitOk},
        {"name regex",
         [](BatchSelection& s) {
             std::string error;
             ASSERT_TRUE(s.SetNameRegex("^(Tag 0[13]|Oth)", error));
         },
         {"00:02:5b:10:00:01", "00:02:5b:10:00:03", "00:02:5b:20:00:01"},
         kExitOk},
        {"address prefix in capitals",
         [](BatchSelection& s) { s.SetAddressPrefix("00:02:5B:20"); },
         {"00:02:5b:20:00:01", "00:02:5b:20:00:02"},
         kExitOk},
        {"prefix and address together",
         [](BatchSelection& s) {
             s.SetNamePrefix("Tag");
             s.SetAddressPrefix("00:02:5b:10:00:0");
         },
         {"00:02:5b:10:00:01", "00:02:5b:10:00:02", "00:02:5b:10:00:03"},
         kExitOk},
        {"all",
         [](BatchSelection& s) { s.SetAll(); },
         {"00:02:5b:10:00:01", "00:02:5b:10:00:02", "00:02:5b:10:00:03", "00:02:5b:20:00:01",
          "00:02:5b:20:00:02"},
         kExitOk},
        {"nothing matches",
         [](BatchSelection& s) { s.SetNamePrefix("Nobody"); },
         {},
         kExitNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartAfresh();
        Boot(Fleet(3, {}, others));
        BatchRequest request = Request();
        c.select(request.selection);
        // A list ends the batch once its units are done; the others after idle time.
        const bool listDone = std::string(c.name) == "list done before idle";
        if (listDone) request.idleSeconds = 3600;
        const uint64_t start = loop.Now();
        EXPECT_EQ(RunBatch(request), c.exitStatus) << err.str();
        if (listDone) {
            EXPECT_LT(loop.Now() - start, 60000u);
        }
        std::set<std::string> units;
        for (const auto& row : store->Rows({})) {
            EXPECT_EQ(row.outcome, "updated") << row.address;
            units.insert(row.address);
        }
        EXPECT_EQ(units, c.units);
    }
}

// Every event of a run is a JSON object with the schema version, its kind and a time stamp;
// a unit's events come between its start and its end, in order.
TEST_F(BatchTest, JsonLinesOfARun) {
    Boot(Fleet(2, {{2, R"({"batteryLow": "data"})"}}));
    BatchRequest request = Request();
    request.selection.SetAll();
    EXPECT_EQ(RunBatch(request), kExitFailed);
    const auto events = Events();
    ASSERT_GE(events.size(), 6u);
    std::vector<std::string> kinds;
    for (const auto& event : events) {
        EXPECT_EQ(event["schema"], BatchEvents::kSchemaVersion);
        EXPECT_TRUE(event["time"].is_string());
        const std::string kind = event["event"];
        if (kind.rfind("unit_", 0) == 0) {
            EXPECT_TRUE(event["address"].is_string()) << event;
        }
        // Runs of one kind collapse, so that the order reads as a pattern.
        if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
    }
    EXPECT_EQ(kinds.front(), "batch_started");
    EXPECT_EQ(kinds.back(), "batch_ended");
    std::string current;
    int percent = -1;
    std::map<std::string, std::vector<std::string>> perUnit;
    std::map<std::string, std::vector<std::string>> lines;
    for (const auto& event : events) {
        const std::string kind = event["event"];
        if (kind.rfind("unit_", 0) != 0 || kind == "unit_seen") continue;
        const std::string address = event["address"];
        if (kind == "unit_started") {
            EXPECT_EQ(current, "");
            current = address;
            percent = -1;
        }
        EXPECT_EQ(address, current) << event;
        if (kind == "unit_progress") {
            EXPECT_GT(event["percent"].get<int>(), percent);
            percent = event["percent"];
        }
        if (kind == "unit_ended") {
            for (const char* key :
                 {"outcome", "reason", "bytes", "seconds", "bytes_per_s", "attempt"}) {
                EXPECT_TRUE(event.contains(key)) << key;
            }
            current = "";
        }
        if (kind == "unit_log") lines[address].push_back(event["line"]);
        if (perUnit[address].empty() || perUnit[address].back() != kind) {
            perUnit[address].push_back(kind);
        }
    }
    // The good unit: started, its status log and progress, ended updated.
    const auto& good = perUnit[UnitAddress(1)];
    EXPECT_EQ(good.front(), "unit_started");
    EXPECT_EQ(good.back(), "unit_ended");
    EXPECT_NE(std::find(good.begin(), good.end(), "unit_progress"), good.end());
    EXPECT_NE(std::find(good.begin(), good.end(), "unit_log"), good.end());
    // Every line of its status log is its event, the last ones of the check after the restart
    // too, before its end.
    const auto& goodLines = lines[UnitAddress(1)];
    EXPECT_NE(std::find_if(goodLines.begin(), goodLines.end(),
                           [](const std::string& line) {
                               return line.ends_with("The device runs its new image.");
                           }),
              goodLines.end());
    const auto& ended = events.back();
    EXPECT_EQ(ended["updated"], 1);
    EXPECT_EQ(ended["failed"], 1);
    EXPECT_EQ(ended["exit_status"], kExitFailed);
}

TEST_F(BatchTest, ImageProblemsEndTheBatchBeforeAnyUnit) {
    Boot(Fleet(1));
    dir.Write("text.img", "hello\n");
    const struct {
        std::string image;
        int exitStatus;
    } cases[] = {{(dir / "missing.img").string(), kExitUsage},
                 {(dir / "text.img").string(), kExitFailed}};
    for (const auto& c : cases) {
        BatchRequest request = Request();
        request.selection.SetAll();
        request.unit.image = c.image;
        EXPECT_EQ(RunBatch(request), c.exitStatus) << c.image;
        EXPECT_TRUE(store->Rows({}).empty());
    }
}

}  // namespace

// Units carried to and from the rig: one carried away in its transfer times out and, not heard
// again, is given up; one gone before its turn is never taken; one heard later is taken when
// it comes.
TEST_F(BatchTest, UnitsComeAndGo) {
    nlohmann::json fleet = nlohmann::json::parse(Fleet(4));
    fleet["devices"][0]["leaveAfterMs"] = 3000;    // in its own transfer
    fleet["devices"][1]["appearAfterMs"] = 40000;  // after the others are done
    fleet["devices"][2]["leaveAfterMs"] = 1000;    // before its turn
    Boot(fleet.dump());
    BatchRequest request = Request();
    request.selection.SetAll();
    request.idleSeconds = 30;
    request.unit.timeoutSeconds = 10;
    EXPECT_EQ(RunBatch(request), kExitFailed) << err.str();
    EXPECT_EQ(RowsText(), (std::vector<std::string>{UnitAddress(1) + " timed_out 1",
                                                    UnitAddress(4) + " updated 1",
                                                    UnitAddress(2) + " updated 1"}));
    EXPECT_GE(store->Rows({"", UnitAddress(2), ""}).at(0).started_at, "2026-12-13T00:00:40");
    EXPECT_NE(err.str().find("Batch: 2 updated, 0 skipped, 1 failed, 1 pending;"),
              std::string::npos)
        << err.str();
}

// A record that can no longer be written ends the batch with an error: no unit runs without
// its row.
TEST_F(BatchTest, ARecordThatFailsInTheBatchEndsIt) {
    Boot(Fleet(3));
    bool dropped = false;
    loop.SetTimer(0x7E58, 50, [&] {
        if (dropped || jsonLines.str().find("\"unit_progress\"") == std::string::npos) return;
        dropped = true;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "history.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "DROP TABLE attempts", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    });
    BatchRequest request = Request();
    request.selection.SetAll();
    EXPECT_EQ(RunBatch(request), kExitFailed);
    loop.KillTimer(0x7E58);
    EXPECT_NE(err.str().find("The record cannot be written: no such table: attempts"),
              std::string::npos)
        << err.str();
    // Only the unit in progress when the record failed was touched.
    int started = 0;
    for (const auto& event : Events()) started += event["event"] == "unit_started";
    EXPECT_EQ(started, 1);
}

// --method keeps the units of one method: a unit of the other is let go before any of the
// image is sent and recorded as skipped, whether the image check refused the image for that
// method or the batch stopped a run the image would suit (raw images suit both).
TEST_F(BatchTest, MethodSelection) {
    const std::string headset =
        R"({"name": "Set 1", "address": "00:02:5b:20:00:01", "type": "vmupgrade"})";
    const auto raw = dir.Write("image.bin", SampleImage::Raw(1024, 3)).string();
    const auto flash = dir.Write("image.xuv", SampleImage::Flash(512, 2)).string();
    const struct {
        const char* name;
        int tags;  // bootloader units besides the headset
        std::string image;
        UpgradeMethod method;
        int exitStatus;
        std::vector<std::string> rows;
    } cases[] = {
        {"EEPROM image to bootloader units",
         2,
         image,
         UpgradeMethod::Bootloader,
         kExitOk,
         {UnitAddress(1) + " updated 1", UnitAddress(2) + " updated 1",
          "00:02:5b:20:00:01 skipped 1"}},
        {"flash image to VM-upgrade units",
         2,
         flash,
         UpgradeMethod::VmUpgrade,
         kExitOk,
         {UnitAddress(1) + " skipped 1", UnitAddress(2) + " skipped 1",
          "00:02:5b:20:00:01 updated 1"}},
        {"raw image, only a unit of the other method",
         0,
         raw,
         UpgradeMethod::Bootloader,
         kExitNotFound,
         {"00:02:5b:20:00:01 skipped 1"}},
        {"flash image to bootloader units", 2, flash, UpgradeMethod::Bootloader, kExitUsage, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartAfresh();
        Boot(Fleet(c.tags, {}, headset));
        err.str("");
        BatchRequest request = Request();
        request.selection.SetAll();
        request.unit.image = c.image;
        request.method = c.method;
        EXPECT_EQ(RunBatch(request), c.exitStatus) << err.str();
        EXPECT_EQ(RowsText(), c.rows) << err.str();
        for (const auto& row : store->Rows({})) {
            if (row.outcome != "skipped") continue;
            EXPECT_EQ(row.reason.rfind("The unit runs the ", 0), 0u) << row.reason;
            EXPECT_EQ(row.bytes, 0);
        }
    }
}

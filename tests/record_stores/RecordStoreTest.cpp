#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "record_stores/RecordStoreTestSupport.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

TEST_P(RecordStoreTest, AttemptIsWrittenOpenThenCompleted) {
    AttemptRecord row = Attempt("00:02:5B:10:00:01", "aa");
    std::string error;
    ASSERT_TRUE(store->Begin(row, error)) << error;
    // Taken: the row is there, open, before the unit's connection, for every reader.
    auto rows = OpenOrFail(false)->Rows({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, "");
    EXPECT_EQ(rows[0].ended_at, "");
    EXPECT_EQ(rows[0].address, "00:02:5b:10:00:01");
    ASSERT_TRUE(Complete(*store, row, "updated"));
    rows = store->Rows({});
    ASSERT_EQ(rows.size(), 1u);
    const AttemptRecord& r = rows[0];
    EXPECT_EQ(r.id, row.id);
    EXPECT_EQ(r.started_at, "2026-12-01T10:00:00.000Z");
    EXPECT_EQ(r.ended_at, "2026-12-01T10:01:00.000Z");
    EXPECT_EQ(r.station, "rig-1");
    EXPECT_EQ(r.adapter, "sim");
    EXPECT_EQ(r.name, "Tag 1");
    EXPECT_EQ(r.method, "bootloader");
    EXPECT_EQ(r.image_path, "/images/a.img");
    EXPECT_EQ(r.image_size, 13418);
    EXPECT_EQ(r.image_sha256, "aa");
    EXPECT_EQ(r.outcome, "updated");
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(r.reason, "done");
    EXPECT_EQ(r.bytes, 2048);
    EXPECT_DOUBLE_EQ(r.seconds, 2.5);
    EXPECT_DOUBLE_EQ(r.bytes_per_s, 819.2);
    EXPECT_EQ(r.attempt, 1);
    EXPECT_EQ(r.version, "3.0.0.5");
    // Figures come back exactly, not rounded on their way through text.
    row.seconds = 0.1 + 0.2;
    ASSERT_TRUE(store->End(row, error)) << error;
    EXPECT_EQ(store->Rows({})[0].seconds, 0.1 + 0.2);
    // Completing an attempt the record does not hold is an error, not a silent no-op.
    AttemptRecord ghost = row;
    ghost.id = 999;
    EXPECT_FALSE(store->End(ghost, error));
}

TEST_P(RecordStoreTest, AttemptsLeftOpenByAnEndedProcessBecomeInterrupted) {
    AttemptRecord done = Attempt("00:02:5b:10:00:01", "aa");
    AttemptRecord open = Attempt("00:02:5b:10:00:02", "aa");
    // Another station sharing the record, with a unit in progress.
    AttemptRecord elsewhere = Attempt("00:02:5b:10:00:03", "aa");
    elsewhere.station = "rig-2";
    // Another process of this station on another adapter, with a unit in progress.
    AttemptRecord otherAdapter = Attempt("00:02:5b:10:00:04", "aa");
    otherAdapter.adapter = "sim-2";
    // A unit skipped at once: its row goes in complete and is never open.
    AttemptRecord skipped = Attempt("00:02:5b:10:00:05", "aa");
    skipped.ended_at = skipped.started_at;
    skipped.outcome = "skipped";
    skipped.reason = "Already updated with this image.";
    std::string error;
    ASSERT_TRUE(store->Begin(done, error));
    ASSERT_TRUE(Complete(*store, done, "updated"));
    for (AttemptRecord* row : {&open, &elsewhere, &otherAdapter, &skipped}) {
        ASSERT_TRUE(store->Begin(*row, error)) << error;
    }
    store.reset();  // the process ends with one attempt open
    store = OpenOrFail();
    EXPECT_EQ(store->CloseInterrupted("rig-1", "sim", "2026-12-01T11:00:00.000Z", error), 1);
    EXPECT_EQ(store->CloseInterrupted("rig-1", "sim", "2026-12-01T11:00:01.000Z", error), 0);
    const auto rows = store->Rows({});
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].outcome, "updated");
    EXPECT_EQ(rows[1].outcome, "interrupted");
    EXPECT_EQ(rows[1].ended_at, "2026-12-01T11:00:00.000Z");
    EXPECT_EQ(rows[2].outcome, "");
    EXPECT_EQ(rows[3].outcome, "");
    EXPECT_EQ(rows[4].outcome, "skipped");
    EXPECT_EQ(rows[4].ended_at, skipped.started_at);
    EXPECT_EQ(rows[4].reason, "Already updated with this image.");
    // An interrupted attempt is no update: the unit is taken again, and so is a skipped one.
    EXPECT_FALSE(store->WasUpdated("00:02:5b:10:00:02", "aa"));
    for (const char* address : {"00:02:5b:10:00:02", "00:02:5b:10:00:05"}) {
        AttemptRecord again = Attempt(address, "aa");
        EXPECT_EQ(store->Claim(again, error), ClaimResult::Claimed) << address << error;
    }
}

// What the record holds for a unit decides whether it is updated and whether it can be
// claimed; a refused claim writes nothing.
TEST_P(RecordStoreTest, ClaimsFollowWhatTheRecordHolds) {
    std::string error;
    for (const auto& [address, sha, outcome] :
         {std::tuple{"00:02:5b:10:00:01", "aa", "updated"},
          std::tuple{"00:02:5b:10:00:02", "aa", "failed"},
          std::tuple{"00:02:5b:10:00:03", "aa", "not_verified"},
          std::tuple{"00:02:5b:10:00:04", "aa", ""}}) {
        AttemptRecord row = Attempt(address, sha);
        ASSERT_TRUE(store->Begin(row, error));
        if (*outcome) {
            ASSERT_TRUE(Complete(*store, row, outcome));
        }
    }
    const size_t before = store->Rows({}).size();
    const struct {
        const char* address;
        const char* sha;
        bool updated;
        ClaimResult claim;
    } cases[] = {
        {"00:02:5B:10:00:01", "aa", true, ClaimResult::AlreadyUpdated},
        {"00:02:5b:10:00:04", "aa", false, ClaimResult::InProgress},
        {"00:02:5B:10:00:04", "bb", false, ClaimResult::InProgress},
        {"00:02:5b:10:00:01", "bb", false, ClaimResult::Claimed},
        {"00:02:5b:10:00:02", "aa", false, ClaimResult::Claimed},
        {"00:02:5b:10:00:03", "aa", false, ClaimResult::Claimed},
        {"00:02:5b:10:00:05", "aa", false, ClaimResult::Claimed},
    };
    size_t claimed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " " + c.sha);
        EXPECT_EQ(store->WasUpdated(c.address, c.sha), c.updated);
        AttemptRecord row = Attempt(c.address, c.sha);
        EXPECT_EQ(store->Claim(row, error), c.claim) << error;
        if (c.claim == ClaimResult::Claimed) {
            ++claimed;
            EXPECT_NE(row.id, 0);
            // The claimed unit is now in progress for every other claim.
            AttemptRecord again = Attempt(c.address, c.sha);
            EXPECT_EQ(OpenOrFail()->Claim(again, error), ClaimResult::InProgress);
        }
    }
    EXPECT_EQ(store->Rows({}).size(), before + claimed);
}

TEST_P(RecordStoreTest, FiltersOfHistory) {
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
        {{"", "x' OR ''='", ""}, {}},  // text is a value, never part of the query
    };
    for (const auto& c : cases) {
        std::vector<std::string> addresses;
        for (const auto& row : store->Rows(c.filter)) addresses.push_back(row.address);
        EXPECT_EQ(addresses, c.addresses)
            << c.filter.imageSha256 << "|" << c.filter.device << "|" << c.filter.since;
    }
}

// Two stations on one record claim from the same units at once, each going over all of them
// until it finds every one updated: every unit is claimed exactly once and none is left.
TEST_P(RecordStoreTest, TwoStationsNeverTakeOneUnitTwice) {
    constexpr int kUnits = 100;
    std::vector<std::string> units;
    for (int i = 0; i < kUnits; ++i) {
        char address[18];
        std::snprintf(address, sizeof address, "00:02:5b:20:%02x:%02x", i / 256, i % 256);
        units.push_back(address);
    }
    std::vector<std::unique_ptr<RecordStore>> stations;
    stations.push_back(OpenOrFail());
    stations.push_back(OpenOrFail());
    std::vector<std::vector<std::string>> claimed(stations.size());
    std::vector<std::string> errors(stations.size());
    std::vector<std::thread> threads;
    for (size_t s = 0; s < stations.size(); ++s) {
        threads.emplace_back([&, s] {
            RecordStore& station = *stations[s];
            for (bool pending = true; pending && errors[s].empty();) {
                pending = false;
                for (const auto& address : units) {
                    AttemptRecord row = Attempt(address, "aa");
                    row.station = "rig-" + std::to_string(s + 1);
                    std::string error;
                    switch (station.Claim(row, error)) {
                        case ClaimResult::Claimed:
                            claimed[s].push_back(address);
                            row.ended_at = row.started_at;
                            row.outcome = "updated";
                            if (!station.End(row, error)) errors[s] = error;
                            break;
                        case ClaimResult::InProgress:
                            pending = true;
                            break;
                        case ClaimResult::AlreadyUpdated:
                            break;
                        case ClaimResult::Failed:
                            errors[s] = error;
                            break;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& error : errors) EXPECT_EQ(error, "");
    std::map<std::string, int> times;
    for (const auto& list : claimed) {
        for (const auto& address : list) ++times[address];
    }
    EXPECT_EQ(times.size(), units.size());
    for (const auto& [address, count] : times) EXPECT_EQ(count, 1) << address;
    const auto rows = store->Rows({});
    EXPECT_EQ(rows.size(), units.size());
    EXPECT_TRUE(std::all_of(rows.begin(), rows.end(),
                            [](const AttemptRecord& r) { return r.outcome == "updated"; }));
}

INSTANTIATE_TEST_SUITE_P(Sides, RecordStoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace

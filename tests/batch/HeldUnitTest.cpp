// Units another station holds: the batch goes on with the others and looks at a held unit
// again later; what it then does follows how the other station's attempt ended.

#include "BatchFixture.h"
#include "app/ExitStatus.h"
#include "record/ImageDigest.h"
#include "support/AttemptRows.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

constexpr uint32_t kOtherStationTimerId = 0x7E58;

TEST_F(BatchTest, UnitsHeldByAnotherStation) {
    const struct {
        const char* name;
        const char* otherOutcome;  // how the other station's attempt ends; empty: never
        std::vector<std::string> heldUnitRows;  // "outcome attempt", the other station's first
        bool heldUnitReceived;                  // whether this batch sent its image to it
        const char* tally;
        int pending;
    } cases[] = {
        // Updated there meanwhile: skipped here, not upgraded again.
        {"updated there",
         "updated",
         {"updated 3", "skipped 1"},
         false,
         "Batch: 2 updated, 1 skipped, 0 failed, 0 pending;",
         0},
        // Failed there: taken here, as this batch's first attempt (the other station's
        // attempts do not count towards this batch's retries).
        {"failed there",
         "failed",
         {"failed 3", "updated 1"},
         true,
         "Batch: 3 updated, 0 skipped, 0 failed, 0 pending;",
         0},
        // Held for ever (a station that died with the unit open): the list ends by the idle
        // rule, the unit pending.
        {"held for ever",
         "",
         {" 3"},
         false,
         "Batch: 2 updated, 0 skipped, 0 failed, 1 pending;",
         1},
    };
    dir.Write("three.txt", UnitAddress(1) + "\n" + UnitAddress(2) + "\n" + UnitAddress(3) + "\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartAfresh();
        std::filesystem::remove_all(dir / "dump");
        std::filesystem::create_directories(dir / "dump");
        Boot(Fleet(3));
        err.str("");
        jsonLines.str("");
        std::string error;
        auto other = SqliteRecordStore::Open((dir / "history.db").string(), true, error);
        ASSERT_TRUE(other) << error;
        // The other station's third try on unit 2, open before this batch starts.
        AttemptRecord held = Attempt(UnitAddress(2), Sha256OfFile(image).value_or(""));
        held.station = "rig-2";
        held.attempt = 3;
        ASSERT_EQ(other->Claim(held, error), ClaimResult::Claimed) << error;
        // It ends once this batch found the unit held.
        bool ended = false;
        loop.SetTimer(kOtherStationTimerId, 100, [&] {
            if (ended || !*c.otherOutcome) return;
            if (err.str().find(UnitAddress(2) + " Tag 02: held by another attempt") ==
                std::string::npos) {
                return;
            }
            ended = true;
            Complete(*other, held, c.otherOutcome);
        });
        BatchRequest request = Request();
        ASSERT_TRUE(request.selection.ReadList((dir / "three.txt").string(), error)) << error;
        const uint64_t start = loop.Now();
        EXPECT_EQ(RunBatch(request), kExitOk) << err.str();
        loop.KillTimer(kOtherStationTimerId);
        EXPECT_LT(loop.Now() - start, 120000u);

        const auto rows = RowsText();
        std::vector<std::string> heldRows;
        for (const auto& row : rows) {
            if (row.rfind(UnitAddress(2) + " ", 0) == 0) {
                heldRows.push_back(row.substr(UnitAddress(2).size() + 1));
            }
        }
        EXPECT_EQ(heldRows, c.heldUnitRows);
        for (const int unit : {1, 3}) {
            EXPECT_EQ(store->Rows({"", UnitAddress(unit), ""}).size(), 1u) << unit;
        }
        EXPECT_EQ(Dump(UnitAddress(2)).is_object(), c.heldUnitReceived);
        EXPECT_NE(err.str().find(c.tally), std::string::npos) << err.str();
        // The unit is reported held once, however often it is looked at again.
        int heldEvents = 0;
        const auto events = Events();
        for (const auto& event : events) heldEvents += event["event"] == "unit_held";
        EXPECT_EQ(heldEvents, 1);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["event"], "batch_ended");
        EXPECT_EQ(events.back()["pending"], c.pending);
        other.reset();
    }
}

}  // namespace

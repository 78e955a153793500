// The coordinator's take table of a batch of several workers, and the answer lines between the
// coordinator and a worker.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "batch/UnitTable.h"
#include "batch/WorkerGate.h"

namespace mirelo {
namespace {

using Kind = BatchGate::Answer::Kind;

constexpr const char* kTag1 = "00:02:5b:10:00:01";
constexpr const char* kTag2 = "00:02:5b:10:00:02";
constexpr const char* kTag3 = "00:02:5b:10:00:03";

void ExpectAnswer(const BatchGate::Answer& answer, Kind kind, int attempt = 0) {
    EXPECT_EQ(answer.kind, kind);
    EXPECT_EQ(answer.attempt, attempt);
}

// One worker at a time has a unit; its attempts are the batch's, whichever worker makes them.
TEST(UnitTableTest, AUnitRunsInOneWorkerAtATimeAndItsAttemptsAreTheBatchs) {
    UnitTable table(1, std::nullopt);
    EXPECT_TRUE(table.Seen(kTag1, "Tag 01"));
    EXPECT_FALSE(table.Seen(kTag1, "Tag 01"));
    ExpectAnswer(table.Ask(0, kTag1, "Tag 01", false), Kind::Take, 1);
    ExpectAnswer(table.Ask(1, kTag1, "Tag 01", false), Kind::Later);
    // Another worker's end of the unit is no end of worker 0's take.
    table.Ended(1, kTag1, UnitState::Updated, false);
    ExpectAnswer(table.Ask(1, kTag1, "Tag 01", false), Kind::Later);
    table.Ended(0, kTag1, UnitState::Pending, false);
    EXPECT_EQ(table.Tally().Get().failed, 1);
    ExpectAnswer(table.Ask(1, kTag1, "Tag 01", false), Kind::Take, 2);
    table.Ended(1, kTag1, UnitState::Updated, false);
    ExpectAnswer(table.Ask(0, kTag1, "Tag 01", false), Kind::Settled);
    EXPECT_EQ(table.Tally().Get().updated, 1);
    EXPECT_EQ(table.Tally().Status(0, 0), 0);
    EXPECT_EQ(table.Label(kTag1), std::string(kTag1) + " Tag 01");
    // A stop answers every ask.
    ExpectAnswer(table.Ask(0, kTag2, "Tag 02", true), Kind::Stop);
}

// --count: no new take while the units updated and under way reach it; a stop once updated.
TEST(UnitTableTest, CountStopsNewTakesCountingUnitsUnderWay) {
    UnitTable table(1, 2);
    ExpectAnswer(table.Ask(0, kTag1, "", false), Kind::Take, 1);
    ExpectAnswer(table.Ask(1, kTag2, "", false), Kind::Take, 1);
    ExpectAnswer(table.Ask(2, kTag3, "", false), Kind::Later);
    // One under way failed: another unit may make up for it.
    table.Ended(1, kTag2, UnitState::GivenUp, false);
    ExpectAnswer(table.Ask(2, kTag3, "", false), Kind::Take, 1);
    table.Ended(0, kTag1, UnitState::Updated, false);
    table.Ended(2, kTag3, UnitState::Updated, false);
    ExpectAnswer(table.Ask(1, kTag2, "", false), Kind::Stop);
    const auto counts = table.Tally().Get();
    EXPECT_EQ(counts.updated, 2);
    EXPECT_EQ(counts.failed, 1);
}

// A take refused by another batch's open attempt made no attempt; a worker that died with a
// unit gives it back, given up once its attempts are used.
TEST(UnitTableTest, HeldTakesAndAbandonedUnits) {
    UnitTable table(1, std::nullopt);
    ExpectAnswer(table.Ask(0, kTag1, "", false), Kind::Take, 1);
    table.Ended(0, kTag1, UnitState::Pending, true);
    EXPECT_EQ(table.Tally().Get().pending, 1);
    ExpectAnswer(table.Ask(0, kTag1, "", false), Kind::Take, 1);
    EXPECT_EQ(table.Abandon(1), std::nullopt);
    EXPECT_EQ(table.Abandon(0), std::optional<std::string>(kTag1));
    ExpectAnswer(table.Ask(1, kTag1, "", false), Kind::Take, 2);
    EXPECT_EQ(table.Abandon(1), std::optional<std::string>(kTag1));
    ExpectAnswer(table.Ask(2, kTag1, "", false), Kind::Settled);
    EXPECT_EQ(table.Tally().Get().failed, 1);
    EXPECT_EQ(table.Tally().Status(0, 0), 1);
}

TEST(WorkerGateTest, AnswerLines) {
    for (const auto& answer : {BatchGate::Answer{Kind::Take, 3}, BatchGate::Answer{Kind::Later},
                               BatchGate::Answer{Kind::Settled}, BatchGate::Answer{Kind::Stop}}) {
        const std::string line = WorkerGate::AnswerLine(answer);
        EXPECT_EQ(line.back(), '\n');
        ExpectAnswer(WorkerGate::ParseAnswer(line), answer.kind, answer.attempt);
    }
    // What the worker does not understand stops it rather than taking a unit.
    for (const char* line :
         {"", "take", "{\"answer\":\"take\"}", "{\"answer\":\"take\",\"attempt\":0}",
          "{\"answer\":7}", "{\"answer\":\"grab\"}", "[1]"}) {
        SCOPED_TRACE(line);
        ExpectAnswer(WorkerGate::ParseAnswer(line), Kind::Stop);
    }
}

// The worker's side of a pipe: the ask among its events, the answer read back; a closed pipe
// stops it at once.
TEST(WorkerGateTest, AsksOnItsEventsAndReadsTheAnswer) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::ostringstream out;
    BatchEvents events(out, [] { return std::string("2026-12-13T10:00:00.000Z"); });
    WorkerGate gate(events, fds[0]);
    const std::string answers =
        WorkerGate::AnswerLine({Kind::Take, 2}) + WorkerGate::AnswerLine({Kind::Later});
    ASSERT_EQ(::write(fds[1], answers.data(), answers.size()),
              static_cast<ssize_t>(answers.size()));
    ExpectAnswer(gate.Ask(kTag1, "Tag 01"), Kind::Take, 2);
    ExpectAnswer(gate.Ask(kTag2, "Tag 02"), Kind::Later);
    gate.Ended(kTag1, "updated", false);
    ::close(fds[1]);
    ExpectAnswer(gate.Ask(kTag3, ""), Kind::Stop);
    ::close(fds[0]);
    const std::string text = out.str();
    EXPECT_NE(text.find(R"("address":"00:02:5b:10:00:01","event":"unit_ask","name":"Tag 01")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("event":"unit_state","held":false,"schema":1,"state":"updated")"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace mirelo

/*
 * Tests HeadlessStop, which reads a signal number from an atomic on the loop every kPollMs and
 * ends the controller once one is set. When a run is in progress, it aborts the run before
 * closing. The tests use simulated devices, one of them slowed so that a run is still going when
 * the signal arrives.
 */
#include <atomic>
#include <csignal>

#include "app/HeadlessStop.h"
#include "app/SimControllerTest.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

class HeadlessStopTest : public SimControllerTest {};

// A signal during a run aborts it first; its outcome reaches the log and the automation
// client before the tool closes.
TEST_F(HeadlessStopTest, ASignalDuringARunAbortsItBeforeClosing) {
    Boot(R"({"devices": [{"name": "Dev", "address": "00:02:5b:00:b1:01", "type": "vmupgrade",
        "faults": {"slowMs": 50}}]})");
    ChooseSample("flash");
    ScanAndSelect("Dev");
    std::atomic<int> signal{0};
    HeadlessStop stop(*dlg, loop, signal);
    dlg->UpdateOrAbort();
    // Waiting for the first progress reply ensures the signal lands during the upgrade, not before
    // it starts.
    ASSERT_TRUE(loop.RunUntil([&] {
        for (const auto& reply : replies) {
            if (reply.rfind("UPGRADE_PROGRESS=", 0) == 0) return true;
        }
        return false;
    }));
    TakeReplies();
    signal = SIGTERM;
    const uint64_t start = loop.Now();
    ASSERT_TRUE(loop.RunUntil([&] { return dlg->Ended(); }));
    // Aborting and closing must finish within the abort wait plus one poll.
    EXPECT_LE(loop.Now() - start, HeadlessStop::kAbortWaitMs + HeadlessStop::kPollMs);
    const auto logs = TakeLogs();
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "LOG_ERROR Interrupted by SIGTERM: the run is aborted."),
              logs.end());
    const auto sent = TakeReplies();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(std::find(sent.begin(), sent.end(), "UPGRADER_IDLE"), sent.end());
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](const std::string& reply) {
        return reply == "ABORTED" || reply == "CANCELLED" || reply == "FAILED";
    }));
}

TEST_F(HeadlessStopTest, ASignalWithoutARunClosesAtOnce) {
    Boot(R"({"devices": []})");
    std::atomic<int> signal{SIGINT};
    HeadlessStop stop(*dlg, loop, signal);
    // With no run in progress, a single poll is enough to end the tool.
    loop.AdvanceBy(HeadlessStop::kPollMs);
    EXPECT_TRUE(dlg->Ended());
}

}  // namespace

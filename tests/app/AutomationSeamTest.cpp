/*
 * Tests the controller's automation-server seam with a recording server. The server is started
 * once with the controller, receives the same reply lines the test observer sees, and is stopped
 * when the controller is destroyed. It is never started when initialisation fails.
 */
#include <string>
#include <vector>

#include "app/AutomationServer.h"
#include "app/FakeHostControllerTest.h"
#include "core/EventBus.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

// Records what the controller asks of its automation server.
class RecordingAutomationServer : public IAutomationServer {
public:
    void StartAtServer(COTAUpdateToolDlg& target) override { started.push_back(&target); }
    void StopAtServer() override { ++stops; }
    void SendAtReply(const std::string& line) override { lines.push_back(line); }

    std::vector<COTAUpdateToolDlg*> started;
    int stops = 0;
    std::vector<std::string> lines;
};

class AutomationSeamTest : public FakeHostControllerTest {
protected:
    ~AutomationSeamTest() override { dlg.reset(); }  // while the server still exists

    RecordingAutomationServer server;
};

TEST_F(AutomationSeamTest, ServerStartsWithTheControllerAndGetsItsLinesUntilItGoes) {
    automation = &server;
    StartReady();
    EXPECT_EQ(server.started, (std::vector<COTAUpdateToolDlg*>{dlg.get()}));
    EXPECT_EQ(server.stops, 0);
    // Start-up lines are discarded on both sides, so only the upgrade replies are compared.
    server.lines.clear();
    TakeReplies();

    // A progress status at 40 followed by completion yields the three lines expected below.
    for (const auto& status :
         {UpgradeStatus{STATUS_PROGRESS, 40}, UpgradeStatus{STATUS_COMPLETE}}) {
        PostEvent(EV_UPGRADE_STATUS, status);
    }
    loop.RunUntilIdle();
    const std::vector<std::string> expected = {"UPGRADE_PROGRESS=40", "OK", "UPGRADER_IDLE"};
    EXPECT_EQ(server.lines, expected);
    EXPECT_EQ(TakeReplies(), expected);  // the observer sees the same lines

    dlg.reset();
    EXPECT_EQ(server.stops, 1);
    EXPECT_EQ(server.started.size(), 1u);
}

TEST_F(AutomationSeamTest, NoServerIsStartedWhenTheToolEndsDuringInitialisation) {
    automation = &server;
    // Holding the instance mutex name beforehand makes Init return false.
    heldLocks.insert(COTAUpdateToolDlg::kInstanceMutexName);  // a second copy
    EXPECT_FALSE(Init());
    EXPECT_TRUE(server.started.empty());
}

}  // namespace

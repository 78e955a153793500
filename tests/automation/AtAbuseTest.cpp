// The AT server under abuse: junk, partial commands, clients that leave mid-reply or never
// read, many clients in a row, and commands during a run. After each the tool goes on and
// answers the next client correctly.

#include <nlohmann/json.hpp>

#include <random>

#include "app/ControlIds.h"
#include "automation/AtServerFixture.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

class AtAbuseTest : public AtServerTest {
protected:
    // A new client (the old one closed) whose AT+RESET is answered with OK.
    void ExpectNextClientServed() {
        client = Connect();
        EXPECT_EQ(Command("AT+RESET"), "OK");
    }

    // Sets a flash image, scans, selects the VM-upgrade device and starts the run over TCP.
    void StartRun(uint32_t words) {
        ASSERT_EQ(Command("AT+SET_IMAGE=" + Sample("flash", words)), "OK");
        ScanAll();
        ASSERT_EQ(Command("AT+SELECT_DEVICE=Headset"), "OK");
        ASSERT_TRUE(client->Send("AT+OTAUPDATE=1"));
        ASSERT_TRUE(Await(*client, [&] { return dlg->UpgradeInProgress(); }));
    }

    // Runs the upgrade to its end and checks that `on` got its outcome and the device took it.
    void ExpectRunSucceeds(AtClient& on) {
        ASSERT_TRUE(RunLoopUntil([&] { return !dlg->UpgradeInProgress(); }));
        const auto lines = LinesUntil(on, "UPGRADER_IDLE");
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "OK");
        const auto report =
            nlohmann::json::parse(ReadFile(dir / "dump" / "00-02-5b-00-b1-01.json"));
        EXPECT_EQ(report["outcome"], "complete");
    }
};

TEST_F(AtAbuseTest, PartialCommandsAreEachAnsweredOnTheirOwn) {
    Boot();
    struct Case {
        std::string sent;
        std::string reply;
    };
    const Case cases[] = {
        {"AT+SEL", "*WRONG_AT_CMD: AT+SEL"},
        {"ECT_DEVICE=Tag", "*FAILED: ECT_DEVICE=Tag"},
        {"AT", "*WRONG_AT_CMD: AT"},
        {"AT+SELECT_DEVICE", "*FAILED: AT+SELECT_DEVICE"},
        {"AT+SCAN=", "*FAILED: AT+SCAN"},
        {std::string("AT+RESET\0AT+SCAN=1", 18), "OK"},
        {std::string("\0AT+RESET", 9), "*FAILED: "},
        {"at+reset", "*FAILED: at+reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        EXPECT_EQ(Command(c.sent), c.reply);
    }
    EXPECT_FALSE(dlg->BleInterface()->Scanning());
    ExpectNextClientServed();
}

TEST_F(AtAbuseTest, RandomBytesAreAnsweredAndTheNextClientIsServed) {
    Boot();
    std::mt19937 random(20261212);
    const std::string prefixes[] = {
        "",           "AT+",      "AT+SELECT_DEVICE=",   "AT+SET_IMAGE=",
        "AT+DEBOND=", "AT+SCAN=", "AT+CANCEL_CONNECTING"};
    for (int i = 0; i < 500; ++i) {
        std::string chunk = prefixes[random() % std::size(prefixes)];
        for (size_t n = random() % 400; n > 0; --n) chunk += static_cast<char>(random());
        // A receive that begins with Q ends the session, which another test covers.
        for (char& c : chunk) {
            if (c == 'Q' || c == 'q') c = 'x';
        }
        if (chunk.empty()) chunk = "x";
        SCOPED_TRACE(i);
        ASSERT_TRUE(client->Send(chunk));
        ASSERT_TRUE(Await(*client, [&] { return client->HasLine() || client->ClosedByServer(); }));
        ASSERT_FALSE(client->ClosedByServer());
        while (client->TakeLine()) {
        }
    }
    client->Close();
    ExpectNextClientServed();
    EXPECT_FALSE(dlg->UpgradeInProgress());
}

TEST_F(AtAbuseTest, ClientsThatLeaveBeforeTheirReplyAreDropped) {
    Boot();
    for (int i = 0; i < 40; ++i) {
        auto leaving = Connect();
        // Half of them need the loop thread for their reply, which comes after they left.
        ASSERT_TRUE(leaving->Send(i % 2 ? "AT+SELECT_DEVICE=Tag" : "AT+RESET"));
        if (i % 4 < 2) {
            leaving->Reset();
        } else {
            leaving->Close();
        }
    }
    client->Close();
    ExpectNextClientServed();
}

TEST_F(AtAbuseTest, TwoHundredClientsOneAfterAnother) {
    Boot();
    client->Close();
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        client = Connect();
        ASSERT_EQ(Command(i % 2 ? "AT+SELECT_DEVICE=Nobody" : "AT+RESET"),
                  i % 2 ? "*UNABLE_TO_LOCATE_DEVICE" : "OK");
        if (i % 3 == 0) {
            ASSERT_EQ(Command("Q"), "*FAILED: Q");
            ASSERT_TRUE(Await(*client, [&] { return client->ClosedByServer(); }));
        }
        client->Close();
    }
    ExpectNextClientServed();
}

// A client that sends but never reads fills its connection while the run streams progress
// lines from the loop thread. The server drops it rather than wait, the run goes on, and the
// next client gets the outcome.
TEST_F(AtAbuseTest, AClientThatNeverReadsDuringARunIsDropped) {
    Boot();
    client->Close();
    client = std::make_unique<AtClient>(server.Port(), 2048);
    StartRun(4096);
    ASSERT_TRUE(RunLoopUntil([&] { return dlg->Model().Progress() > 0; }));
    const std::string junk = "AT+" + std::string(240, 'J');
    bool dropped = false;
    for (int i = 0; i < 100000 && !dropped; ++i) {
        dropped = !client->Send(junk);
        // The loop thread sends the run's lines meanwhile; a blocking send would hang here.
        if (i % 16 == 0) loop.AdvanceBy(2);
    }
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dlg->UpgradeInProgress());
    auto next = Connect();
    ASSERT_TRUE(next->Send("AT+RESET"));
    ASSERT_TRUE(Await(*next, [&] {
        while (const auto line = next->TakeLine()) {
            if (*line == "OK") return true;
        }
        return false;
    }));
    ExpectRunSucceeds(*next);
}

// The run's lines go to whichever client is connected; one that resets its connection in the
// middle of them costs the run nothing.
TEST_F(AtAbuseTest, CommandsAndResetsDuringARun) {
    Boot();
    StartRun(2048);
    const std::string commands[] = {
        "AT+SCAN=1", "AT+SELECT_DEVICE=Tag", "AT+DEBOND=Keyboard",
        "AT+RESET",  "AT+SET_MODE_OTA",      "AT+LOG_FOLDER=" + dir.Path().string() + "/"};
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        loop.AdvanceBy(20);
        ASSERT_TRUE(client->Send(command));
        ASSERT_TRUE(Await(*client, [&] {
            while (const auto line = client->TakeLine()) {
                if (line->rfind("UPGRADE_PROGRESS=", 0) != 0) return true;
            }
            return false;
        }));
        client->Reset();
        client = Connect();
    }
    EXPECT_TRUE(dlg->UpgradeInProgress());
    // AT+SCAN started no scan during the run and left the list, with the run's device, alone.
    EXPECT_FALSE(dlg->BleInterface()->Scanning());
    EXPECT_EQ(dlg->Model().Rows().size(), kFleetSize);
    ExpectRunSucceeds(*client);
    client->Close();
    ExpectNextClientServed();
}

}  // namespace

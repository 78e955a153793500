#include <cstring>

#include "app/ControlIds.h"
#include "automation/AtServerFixture.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

struct ReplyCase {
    std::string command;
    std::string reply;
};

TEST_F(AtServerTest, EveryCommandIsAnsweredWithItsResultsReply) {
    Boot();
    const std::string longCommand = "AT+" + std::string(253, 'X');  // fills the 256 bytes
    const ReplyCase cases[] = {
        {"AT+RESET", "OK"},
        {"at+reset", "*FAILED: at+reset"},
        {"AT", "*WRONG_AT_CMD: AT"},
        {"AT+SCANX=1", "*WRONG_AT_CMD: AT+SCANX=1"},
        {"AT+SET_MODE_OTA", "*WRONG_AT_CMD: AT+SET_MODE_OTA"},
        {"AT+DEVICE_SELECTED=2", "*WRONG_AT_CMD: AT+DEVICE_SELECTED"},
        // A command that needs an argument and has none does nothing.
        {"AT+SELECT_DEVICE", "*FAILED: AT+SELECT_DEVICE"},
        {"AT+SELECT_DEVICE=", "*FAILED: AT+SELECT_DEVICE"},
        {"AT+DEBOND=,,", "*FAILED: AT+DEBOND"},
        {"AT+OTAUPDATE", "*FAILED: AT+OTAUPDATE"},
        {"AT+SELECT_DEVICE=Nobody", "*UNABLE_TO_LOCATE_DEVICE"},
        {"AT+DEBOND=Nobody", "*UNABLE_TO_LOCATE_DEVICE"},
        {"AT+LOG_FOLDER=" + (dir / "missing/").string(), "UNHANDLED: AT+LOG_FOLDER"},
        {"AT+CANCEL_CONNECTING", "UPGRADE NOT IN PROGRESS"},
        {"%s%n%x", "*FAILED: %s%n%x"},
        {longCommand, "*WRONG_AT_CMD: " + longCommand.substr(0, 255)},
        {std::string("AT+RESET\0tail", 13), "OK"},  // the text ends at the first zero byte
    };
    // Every command gets exactly its one line: an extra line would answer the next one.
    for (const auto& c : cases) {
        EXPECT_EQ(Command(c.command), c.reply) << c.command;
    }
    // No line framing: the line end is part of the command word, and of the echo.
    EXPECT_EQ(Command("AT+RESET\r\n"), "*WRONG_AT_CMD: AT+RESET\r");
    EXPECT_EQ(NextLine(*client), "");
    EXPECT_EQ(Command("AT+RESET"), "OK");
}

TEST_F(AtServerTest, ScanStartsAndStopsOnceThenIsIgnored) {
    Boot();
    // The number ends at the first non-digit, so the line end does no harm.
    EXPECT_EQ(Command("AT+SCAN=1\r\n"), "OK");
    EXPECT_TRUE(dlg->BleInterface()->Scanning());
    EXPECT_EQ(Text(IDC_SCAN), "Stop S&canning");
    EXPECT_EQ(Command("AT+SCAN"), "*FAILED: AT+SCAN");
    EXPECT_TRUE(dlg->BleInterface()->Scanning());
    EXPECT_EQ(Command("AT+SCAN=0"), "OK");
    EXPECT_FALSE(dlg->BleInterface()->Scanning());
    EXPECT_EQ(Command("AT+SCAN=1"), "OK");
    EXPECT_FALSE(dlg->BleInterface()->Scanning());
}

TEST_F(AtServerTest, SelectionByAddressOrNameTakesTheLastMatchingRow) {
    Boot();
    ScanAll();
    const auto& rows = dlg->Model().Rows();
    auto selected = [&] { return rows.at(dlg->Model().Selection().value()); };

    EXPECT_EQ(Command("AT+SELECT_DEVICE=00:02:5b:00:a5:a5"), "OK");
    EXPECT_EQ(selected().name, "Tag");
    EXPECT_EQ(Command("AT+SELECT_DEVICE=Twin"), "OK");
    size_t lowerTwin = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].name == "Twin") lowerTwin = i;
    }
    EXPECT_EQ(dlg->Model().Selection(), lowerTwin);
    // The text ends at a comma, and is cut to 19 characters.
    EXPECT_EQ(Command("AT+SELECT_DEVICE=00:02:5b:00:b1:01,1"), "OK");
    EXPECT_EQ(selected().name, "Headset");
    EXPECT_EQ(Command("AT+SELECT_DEVICE=00:02:5b:00:b1:01xyz"), "*UNABLE_TO_LOCATE_DEVICE");
    EXPECT_EQ(selected().name, "Headset");
}

TEST_F(AtServerTest, DebondRemovesAStoredPairingOnly) {
    PairedDeviceRecord keyboard;
    keyboard.address.nap = 0x0002;
    keyboard.address.uap = 0x5b;
    keyboard.address.lap = 0x00d301;
    keyboard.SetName("Keyboard");
    Boot(kFleet, {keyboard});
    ScanAll();
    EXPECT_EQ(Command("AT+DEBOND=Tag"), "OK_DEBONDED_ALREADY");
    EXPECT_EQ(Command("AT+DEBOND=Nobody"), "*UNABLE_TO_LOCATE_DEVICE");
    EXPECT_EQ(Command("AT+DEBOND=00:02:5b:00:d3:01"), "OK");
    loop.AdvanceBy(100);
    sim::PairingStore stored(sim::SimRadio::PairingStoreFile(dir / "data", "SIM0001"));
    EXPECT_FALSE(stored.Contains(keyboard.address));
}

TEST_F(AtServerTest, QuitClosesTheConnectionAndTheNextClientIsServed) {
    Boot();
    for (const char* quit : {"Q", "quit"}) {
        EXPECT_EQ(Command(quit), std::string("*FAILED: ") + quit);
        EXPECT_TRUE(Await(*client, [&] { return client->ClosedByServer(); }));
        client = Connect();
        EXPECT_EQ(Command("AT+RESET"), "OK");
    }
    // A client that closes its end is let go as well.
    client->Close();
    client = Connect();
    EXPECT_EQ(Command("AT+RESET"), "OK");
}

TEST_F(AtServerTest, AClientThatStopsReadingIsClosedWithoutBlockingTheSender) {
    Boot();
    EXPECT_EQ(Command("AT+RESET"), "OK");
    // Far more than the socket buffers hold; the client reads nothing meanwhile.
    const std::string line(510, 'P');
    for (int i = 0; i < 20000; ++i) server.SendAtReply(line);
    EXPECT_TRUE(Await(*client, [&] { return client->ClosedByServer(); }));
    size_t whole = 0;
    while (const auto got = client->TakeLine()) {
        EXPECT_EQ(*got, line);
        ++whole;
    }
    EXPECT_GT(whole, 0u);
    EXPECT_LT(whole, 20000u);
    EXPECT_EQ(line.compare(0, client->Rest().size(), client->Rest()), 0);  // a cut last line

    client = Connect();
    EXPECT_EQ(Command("AT+RESET"), "OK");
}

TEST_F(AtServerTest, UpdateThatCannotStartIsRefusedAndNothingElseFollows) {
    Boot();
    ScanAll();
    // No image; then an image but no device. Each gets its one refusal, and the client is
    // not left waiting for an outcome.
    EXPECT_EQ(Command("AT+OTAUPDATE=1"), "*FAILED: AT+OTAUPDATE");
    ASSERT_EQ(Command("AT+SET_IMAGE=" + Sample("eeprom")), "OK");
    ASSERT_FALSE(dlg->Model().Selection());
    EXPECT_EQ(Command("AT+OTAUPDATE=1"), "*FAILED: AT+OTAUPDATE");
    EXPECT_FALSE(dlg->UpgradeInProgress());
    EXPECT_EQ(Command("AT+RESET"), "OK");
    // A run that starts answers with its progress, not with a refusal.
    ASSERT_EQ(Command("AT+SELECT_DEVICE=Tag"), "OK");
    ASSERT_TRUE(client->Send("AT+OTAUPDATE=1"));
    ASSERT_TRUE(Await(*client, [&] { return dlg->UpgradeInProgress(); }));
    EXPECT_FALSE(client->HasLine());
}

TEST_F(AtServerTest, StatusLogSaysWhereTheServerListensOrWhyItCannot) {
    Boot();
    // The fixture's server listens on a free port of the loopback address.
    const std::string listening =
        "AT command server listening on 127.0.0.1:" + std::to_string(server.Port()) + ".";
    EXPECT_NE(dlg->Model().Log().Text().find(listening), std::string::npos)
        << dlg->Model().Log().Text();

    struct Case {
        AtServerOptions options;
        std::string logged;
    };
    const Case cases[] = {
        // The default is the loopback address, never all addresses.
        {AtServerOptions{0, AtServerOptions{}.bindAddress}, "listening on 127.0.0.1:"},
        {AtServerOptions{server.Port(), "127.0.0.1"},
         "could not listen on 127.0.0.1:" + std::to_string(server.Port()) +
             ": Address already in use."},
        // An address of no interface here (a documentation range).
        {AtServerOptions{0, "192.0.2.1"},
         "could not listen on 192.0.2.1:0: Cannot assign requested address."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        CAtServer other(loop, prompts, clock, c.options);
        dlg->Model().ClearLog();
        other.StartAtServer(*dlg);
        loop.AdvanceBy(200);
        EXPECT_NE(dlg->Model().Log().Text().find("AT command server " + c.logged),
                  std::string::npos)
            << dlg->Model().Log().Text();
        other.StopAtServer();
    }
    // The tool's own server goes on serving.
    EXPECT_EQ(Command("AT+RESET"), "OK");
}

}  // namespace

// `batch` and `history` as scripts meet them: the record on disk, its refusals, a process
// killed in the middle of a unit, and the record printed back.

#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/CommandLineFixture.h"

namespace mirelo::test {
namespace {

// Two bootloader units; slow ones answer each write late, so that a run lasts a few seconds.
std::string TwoUnits(int slowMs) {
    // Builds "Tag 01" and "Tag 02" with addresses ending in 01 and 02. TwoUnits(20) gives each
    // unit "slowMs": 20; scanDurationMs 0 lets a scan finish at once.
    std::string fleet = R"({"devices": [)";
    for (int i = 1; i <= 2; ++i) {
        // A comma only before the second entry keeps the device list valid JSON.
        fleet += std::string(i > 1 ? "," : "") + R"({"name": "Tag 0)" + std::to_string(i) +
                 R"(", "address": "00:02:5b:10:00:0)" + std::to_string(i) +
                 R"(", "type": "bootloader", "expectsEeprom": true, "faults": {"slowMs": )" +
                 std::to_string(slowMs) + "}}";
    }
    return fleet + R"(], "radio": {"scanDurationMs": 0}})";
}

class BatchCommandLineTest : public CommandLineTest {
protected:
    // The batch command on `fleet` with its record in `db`; `fast`: no link latency.
    std::vector<std::string> Batch(const std::string& fleet, const std::string& db,
                                   bool fast) const {
        // --all selects both units, --json gives the JSON lines the tests parse, and dumps go to
        // dir/dump, which the first test checks stays empty.
        std::vector<std::string> args{"batch",
                                      "--image",
                                      kSamples + "/sample-eeprom.img",
                                      "--all",
                                      "--idle-seconds",
                                      "1",
                                      "--sim-devices",
                                      fleet,
                                      "--sim-dump",
                                      (dir / "dump").string(),
                                      "--db",
                                      db,
                                      "--json"};
        // The killed run leaves out --sim-speed 0, so the link latency and slow writes give time
        // to kill it mid-unit.
        if (fast) args.insert(args.end(), {"--sim-speed", "0"});
        return args;
    }
};

// A record the tool cannot use is a usage error of batch and update alike, before any unit is
// touched.
TEST_F(BatchCommandLineTest, AnUnusableRecordStopsTheRunBeforeAnyUnit) {
    const auto fleet = dir.Write("fleet.json", TwoUnits(0)).string();
    // 4096 bytes of 'x' are no SQLite file, which gives "file is not a database".
    const auto corrupt = dir.Write("corrupt.db", std::string(4096, 'x')).string();
    // A directory where the database file should be, which cannot be opened as one.
    std::filesystem::create_directories(dir / "folder.db");
    const struct {
        std::string db;
        const char* reason;
    } cases[] = {
        {corrupt, "file is not a database"},
        {(dir / "folder.db").string(), "unable to open database file"},
        {(dir / "no-such-folder" / "history.db").string(), "unable to open database file"},
        // A PostgreSQL database whose server is not there.
        {"postgresql://rig@/record?host=" + (dir / "no-server").string(),
         "connection to server on socket"},
    };
    // Every record is tried with both batch and update. Each must exit 2, name the record and the
    // reason on stderr, print nothing on stdout and leave no dump, proving no unit was touched.
    for (const auto& c : cases) {
        for (const bool update : {false, true}) {
            SCOPED_TRACE(c.db + (update ? " update" : " batch"));
            // Recreated empty for each run, so the emptiness check covers only that run.
            std::filesystem::remove_all(dir / "dump");
            std::filesystem::create_directories(dir / "dump");
            const std::vector<std::string> args =
                update ? std::vector<std::string>{"update",
                                                  "--image",
                                                  kSamples + "/sample-eeprom.img",
                                                  "--device",
                                                  "Tag 01",
                                                  "--sim-devices",
                                                  fleet,
                                                  "--sim-dump",
                                                  (dir / "dump").string(),
                                                  "--db",
                                                  c.db}
                       : Batch(fleet, c.db, true);
            auto tool = Start(args);
            EXPECT_EQ(tool->Wait(kExitTimeoutMs), 2) << tool->Err();
            EXPECT_NE(tool->Err().find("The record cannot be opened: " + c.db + ": " + c.reason),
                      std::string::npos)
                << tool->Err();
            EXPECT_EQ(tool->Out(), "");
            EXPECT_TRUE(std::filesystem::is_empty(dir / "dump"));
        }
    }
}

// Killed in the middle of a unit, the batch leaves that unit's row open; the next run marks it
// interrupted, and finishes the rest; history prints the record in each format.
TEST_F(BatchCommandLineTest, KilledThenResumedThenPrinted) {
    const auto slow = dir.Write("slow.json", TwoUnits(20)).string();
    const auto fast = dir.Write("fast.json", TwoUnits(0)).string();
    const std::string db = (dir / "history.db").string();
    auto killed = Start(Batch(slow, db, false));
    // The first "unit_progress" line means a unit is mid-transfer. SIGKILL then stops the tool
    // without any cleanup, so that unit's row stays open.
    ASSERT_TRUE(killed->ReadUntil(
        [](const std::string& out, const std::string&) {
            return out.find("\"unit_progress\"") != std::string::npos;
        },
        kExitTimeoutMs))
        << killed->Err();
    ::kill(killed->Pid(), SIGKILL);
    killed->Wait(kExitTimeoutMs);

    // The fast fleet lets the resumed run finish. It must report the single open attempt it
    // closed.
    auto resumed = Start(Batch(fast, db, true));
    EXPECT_EQ(resumed->Wait(kExitTimeoutMs), 0) << resumed->Err();
    EXPECT_NE(resumed->Err().find("1 attempt(s) of an earlier run were left open"),
              std::string::npos)
        << resumed->Err();

    auto json = Start({"history", "--db", db, "--format", "json"});
    EXPECT_EQ(json->Wait(kExitTimeoutMs), 0) << json->Err();
    // Outcomes are grouped by address and the groups sorted, so the check does not depend on which
    // unit was killed. For example {01: [interrupted, updated], 02: [updated]} sorts to the
    // expected list.
    std::map<std::string, std::vector<std::string>> outcomes;
    for (const auto& row : JsonLines(json->Out()))
        outcomes[row["address"]].push_back(row["outcome"]);
    ASSERT_EQ(outcomes.size(), 2u) << json->Out();
    std::vector<std::vector<std::string>> both;
    for (const auto& [address, list] : outcomes) both.push_back(list);
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both,
              (std::vector<std::vector<std::string>>{{"interrupted", "updated"}, {"updated"}}))
        << json->Out();

    const struct {
        std::vector<std::string> args;
        int status;
        // Expected newline count, checked only when nonzero; for csv, 4 is a header plus the three
        // attempts.
        size_t lines;
        const char* first;  // how the first line begins
    } cases[] = {
        {{"--format", "csv"}, 0, 4, "started_at,ended_at,station,adapter,address,name,method,"},
        {{"--format", "table"}, 0, 4, "started_at "},
        {{"--format", "csv", "--device", "00:02:5B:10:00:01"}, 0, 0, "started_at,"},
        {{"--format", "json", "--device", "Tag 02", "--since", "2000-01-01"}, 0, 0, "{"},
        {{"--format", "json", "--since", "2999-01-01"}, 0, 0, ""},
        {{"--format", "json", "--image", kSamples + "/sample-flash.xuv"}, 0, 0, ""},
        {{"--format", "xml"}, 2, 0, ""},
        {{"--since", "yesterday"}, 2, 0, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"history", "--db", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Each case's last argument differs, so it names the case in failures.
        SCOPED_TRACE(c.args.back());
        auto tool = Start(args);
        EXPECT_EQ(tool->Wait(kExitTimeoutMs), c.status) << tool->Err();
        // For the refused cases (xml, yesterday) only the exit status is checked.
        if (c.status != 0) continue;
        if (c.lines) {
            EXPECT_EQ(static_cast<size_t>(std::count(tool->Out().begin(), tool->Out().end(), '\n')),
                      c.lines);
        }
        // rfind at position 0 tests only whether the output begins with `first`.
        EXPECT_EQ(tool->Out().rfind(c.first, 0), 0u) << tool->Out();
    }
    // A missing record is a usage error for history, not an empty history.
    auto missing = Start({"history", "--db", (dir / "absent.db").string()});
    EXPECT_EQ(missing->Wait(kExitTimeoutMs), 2);
    EXPECT_NE(missing->Err().find("absent.db: no such file"), std::string::npos) << missing->Err();
}

}  // namespace
}  // namespace mirelo::test

namespace mirelo::test {
namespace {

// Batch exit statuses: 0 when every unit is updated, 3 when no unit matches, 1 when a unit is not
// verified, 2 for usage errors and 4 when the fleet's dongle is absent.
TEST_F(BatchCommandLineTest, ExitStatuses) {
    const auto fleet = dir.Write("fleet.json", TwoUnits(0)).string();
    const auto noDongle =
        dir.Write("nodongle.json", R"({"devices": [], "radio": {"dongle": "absent"}})").string();
    // A unit that comes back in its bootloader after a good transfer.
    const auto faulty = dir.Write("faulty.json",
                                  R"({"devices": [{"name": "Tag 09", "address": "00:02:5b:10:00:09",
                      "type": "bootloader", "expectsEeprom": true,
                      "faults": {"afterUpdate": "bootloader"}}], "radio": {"scanDurationMs": 0}})")
                            .string();
    // Holds only a comment line, which batch reads as listing no device.
    dir.Write("empty.txt", "# nothing yet\n");
    const std::string db = (dir / "history.db").string();
    const std::string image = kSamples + "/sample-eeprom.img";
    // --sim-speed 0 in every case removes link latency; all cases share one record.
    const std::vector<std::string> common{"--idle-seconds", "1", "--sim-speed", "0",
                                          "--db",           db,  "--image",     image};
    const struct {
        std::vector<std::string> args;
        int status;
        std::string text;  // in stderr
    } cases[] = {
        {{"--all", "--sim-devices", fleet}, 0, "Batch: 2 updated, 0 skipped, 0 failed"},
        {{"--name-prefix", "Nobody", "--sim-devices", fleet}, 3, "Batch: 0 updated"},
        {{"--all", "--sim-devices", faulty},
         1,
         "Batch: 0 updated, 0 skipped, 0 failed, 1 not verified"},
        {{"--all", "--no-verify", "--sim-devices", faulty}, 0, "Batch: 1 updated"},
        {{"--sim-devices", fleet}, 2, "Name the units: --devices, --name-prefix"},
        {{"--name-regex", "(", "--sim-devices", fleet}, 2, "--name-regex: (: "},
        {{"--devices", "missing.txt", "--sim-devices", fleet}, 2, "--devices: missing.txt"},
        {{"--devices", "empty.txt", "--sim-devices", fleet}, 2, "lists no device"},
        {{"--all", "--challenge-key", "12", "--sim-devices", fleet}, 2, "expected 32 hex digits"},
        {{"--all", "--sim-devices", noDongle}, 4, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"batch"};
        args.insert(args.end(), common.begin(), common.end());
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The first and last arguments together tell the cases apart in failures.
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        auto tool = Start(args);
        EXPECT_EQ(tool->Wait(kExitTimeoutMs), c.status) << tool->Err();
        // The noDongle case expects empty text, which any stderr contains, so only its status of 4
        // is really checked.
        EXPECT_NE(tool->Err().find(c.text), std::string::npos) << tool->Err();
    }
}

}  // namespace
}  // namespace mirelo::test

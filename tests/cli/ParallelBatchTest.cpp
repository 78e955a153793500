// `batch --parallel`: worker processes spread over simulated adapters under one coordinator,
// which shares the units out, relays stop signals, and retries the unit of a worker that died.

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/CommandLineFixture.h"

namespace mirelo::test {
namespace {

std::vector<nlohmann::json> Events(const std::string& out, const std::string& kind) {
    std::vector<nlohmann::json> events;
    for (auto& event : JsonLines(out)) {
        if (event["event"] == kind) events.push_back(std::move(event));
    }
    return events;
}

// A generated fleet of `count` bootloader units; `slowMs`: each write answered so late; each
// unit advertises every `advertisingMs`.
std::string Fleet(int count, int slowMs, int advertisingMs = 100) {
    return R"({"generate": [{"count": )" + std::to_string(count) +
           R"(, "type": "bootloader", "namePrefix": "Tag ", "addressPrefix": "00:02:5b:10",
           "expectsEeprom": true, "advertisingIntervalMs": )" +
           std::to_string(advertisingMs) + R"(, "faults": {"slowMs": )" + std::to_string(slowMs) +
           R"(}}], "radio": {"scanDurationMs": 0}})";
}

// The child processes of `pid`: a coordinator's workers.
std::vector<pid_t> Children(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child; in >> child;) children.push_back(child);
    return children;
}

// The devices' own account of what they received, from the simulated air's dump: by unit, its
// report (outcome and the number of transfers it completed in its life).
std::map<std::string, nlohmann::json> Received(const std::filesystem::path& dump) {
    std::map<std::string, nlohmann::json> reports;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dump, error)) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        std::string address = entry.path().stem().string();
        std::replace(address.begin(), address.end(), '-', ':');
        reports[address] = nlohmann::json::parse(in);
    }
    return reports;
}

// Whether process `pid` still runs (a zombie has ended).
bool Runs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t state = stat.rfind(')');
    return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
}

class ParallelBatchTest : public CommandLineTest {
protected:
    // A batch of every unit of the fleet file `fleet` in the case's directory.
    std::vector<std::string> Batch(const std::vector<std::string>& extra,
                                   const std::string& fleet = "fleet.json") const {
        std::vector<std::string> args{"batch",
                                      "--image",
                                      kSamples + "/sample-eeprom.img",
                                      "--all",
                                      "--sim-devices",
                                      (dir / fleet).string(),
                                      "--db",
                                      (dir / "history.db").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // The record's rows, by unit: each unit's outcomes in the order of its attempts.
    std::map<std::string, std::vector<std::string>> Record() {
        auto history =
            Start({"history", "--db", (dir / "history.db").string(), "--format", "json"});
        EXPECT_EQ(history->Wait(kExitTimeoutMs), 0) << history->Err();
        std::map<std::string, std::vector<std::string>> outcomes;
        for (const auto& row : JsonLines(history->Out())) {
            outcomes[row["address"]].push_back(row["outcome"]);
        }
        return outcomes;
    }

    // Reads until `count` units have started.
    bool UntilStarted(ChildProcess& batch, size_t count) {
        return batch.ReadUntil(
            [count](const std::string& out, const std::string&) {
                size_t started = 0;
                for (size_t at = 0; (at = out.find("\"unit_started\"", at)) != std::string::npos;
                     ++at) {
                    ++started;
                }
                return started >= count;
            },
            kExitTimeoutMs);
    }
};

// Refused before any unit or record is touched, with the usage exit status.
TEST_F(ParallelBatchTest, OptionsAreRefusedWithTheReason) {
    dir.Write("fleet.json", Fleet(1, 0));
    const struct {
        std::vector<std::string> args;
        std::string text;  // in stderr
    } cases[] = {
        {{"--parallel", "0"}, "--parallel"},
        {{"--links-per-adapter", "0"}, "--links-per-adapter"},
        {{"--sim-adapters", "65"}, "--sim-adapters"},
        {{"--parallel", "5", "--links-per-adapter", "2"},
         "--parallel 5 needs more links than 1 adapter(s) x 2"},
        {{"--parallel", "5", "--adapters", "sim,sim-3", "--links-per-adapter", "2"},
         "needs more links than 2 adapter(s)"},
        {{"--adapters", "sim,sim"}, "--adapters: sim is named twice"},
        {{"--adapters", "hci0"}, "--adapters: \"hci0\" is no simulated adapter"},
        {{"--adapters", "sim,,sim-2"}, "--adapters: \"\" is no simulated adapter"},
        {{"--adapters", "sim-65"}, "\"sim-65\" is no simulated adapter"},
        {{"--adapters", "sim-2", "--sim-adapters", "2"},
         "--sim-adapters and a list of --adapters exclude each other"},
        {{"--adapters", "sim-2", "--adapter", "sim"}, "--adapter and --adapters exclude"},
        {{"--adapter", "sim-2", "--sim-adapters", "2"}, "--adapter and --sim-adapters exclude"},
        {{"--adapter", "sim-2", "--parallel", "5"}, "needs more links than 1 adapter(s) x 4"},
        {{"--adapter", "hci0"}, "--adapter: \"hci0\" is no simulated adapter"},
        {{"--backend", "bluez", "--adapters", "sim"}, "\"sim\" is no adapter name of bluetoothd"},
        {{"--backend", "bluez", "--sim-adapters", "2"}, "--sim-adapters works with the simulated"},
        {{"--backend", "bluez", "--sim-airtime-links", "3"}, "--sim-airtime-links works with"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = Batch(c.args);
        // --sim-devices belongs to the simulated radio.
        if (c.args.front() == "--backend") args.erase(args.begin() + 4, args.begin() + 6);
        SCOPED_TRACE(c.args.front() + " " + c.args.back());
        auto tool = Start(args);
        EXPECT_EQ(tool->Wait(kExitTimeoutMs), 2) << tool->Err();
        EXPECT_NE(tool->Err().find(c.text), std::string::npos) << tool->Err();
        EXPECT_FALSE(std::filesystem::exists(dir / "history.db"));
    }
}

// Four workers on two simulated adapters of two links each: every unit updated exactly once,
// each in one worker, and one report of the whole batch.
TEST_F(ParallelBatchTest, FourWorkersOnTwoAdaptersUpdateEachUnitOnce) {
    constexpr int kUnits = 16;
    dir.Write("fleet.json", Fleet(kUnits, 0));
    auto batch = Start(Batch({"--parallel", "4", "--sim-adapters", "2", "--links-per-adapter", "2",
                              "--sim-speed", "0", "--idle-seconds", "2", "--json"}));
    ASSERT_EQ(batch->Wait(4 * kExitTimeoutMs), 0) << batch->Err();
    ASSERT_EQ(Events(batch->Out(), "batch_started").size(), 1u) << batch->Out();
    const auto ended = Events(batch->Out(), "batch_ended");
    ASSERT_EQ(ended.size(), 1u) << batch->Out();
    EXPECT_EQ(ended[0]["updated"], kUnits);
    EXPECT_EQ(ended[0]["failed"], 0);
    EXPECT_EQ(ended[0]["pending"], 0);
    EXPECT_EQ(ended[0]["exit_status"], 0);
    EXPECT_EQ(Events(batch->Out(), "unit_seen").size(), static_cast<size_t>(kUnits));
    // Both adapters carried units, and no unit started twice.
    std::set<std::string> adapters, started;
    for (const auto& event : Events(batch->Out(), "unit_started")) {
        adapters.insert(event["adapter"].get<std::string>());
        EXPECT_TRUE(started.insert(event["address"].get<std::string>()).second) << event.dump();
    }
    EXPECT_EQ(adapters, (std::set<std::string>{"sim", "sim-2"}));
    EXPECT_EQ(started.size(), static_cast<size_t>(kUnits));
    EXPECT_NE(batch->Err().find("Batch: 16 updated, 0 skipped, 0 failed, 0 pending;"),
              std::string::npos)
        << batch->Err();
    const auto record = Record();
    EXPECT_EQ(record.size(), static_cast<size_t>(kUnits));
    for (const auto& [address, outcomes] : record) {
        EXPECT_EQ(outcomes, std::vector<std::string>{"updated"}) << address;
    }
}

// The coordinator's exit status is a single batch's, from one tally of all its workers.
TEST_F(ParallelBatchTest, ExitStatusesAndCount) {
    dir.Write("fleet.json", Fleet(6, 0));
    dir.Write("faulty.json",
              R"({"devices": [{"name": "Tag 09", "address": "00:02:5b:10:00:09",
                      "type": "bootloader", "expectsEeprom": true,
                      "faults": {"afterUpdate": "bootloader"}}], "radio": {"scanDurationMs": 0}})");
    dir.Write("nodongle.json", R"({"devices": [], "radio": {"dongle": "absent"}})");
    const struct {
        std::string fleet;
        std::vector<std::string> args;
        int status;
        std::string text;  // in stderr
        int updatedRows;
    } cases[] = {
        // --count stops new takes once reached, units under way counted.
        {"fleet.json", {"--count", "4"}, 0, "Batch: 4 updated, 0 skipped, 0 failed, 2 pending;", 4},
        {"fleet.json",
         {"--name-prefix", "Nobody"},
         3,
         "Batch: 0 updated, 0 skipped, 0 failed, 0 pending;",
         0},
        {"faulty.json",
         {"--retries", "1"},
         1,
         "Batch: 0 updated, 0 skipped, 0 failed, 1 not verified",
         0},
        // Every adapter failed.
        {"nodongle.json", {"--retries", "1"}, 4, "Batch: 0 updated", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fleet + " " + c.args.back());
        std::filesystem::remove(dir / "history.db");
        std::vector<std::string> args =
            Batch({"--parallel", "3", "--sim-speed", "0", "--idle-seconds", "1"}, c.fleet);
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto tool = Start(args);
        EXPECT_EQ(tool->Wait(4 * kExitTimeoutMs), c.status) << tool->Err();
        EXPECT_NE(tool->Err().find(c.text), std::string::npos) << tool->Err();
        // One summary, the coordinator's; every status-log line names its unit.
        EXPECT_EQ(tool->Err().find("Batch: "), tool->Err().rfind("Batch: ")) << tool->Err();
        std::istringstream out(tool->Out());
        for (std::string line; std::getline(out, line);) {
            ASSERT_EQ(line.rfind("00:02:5b:10:00:0", 0), 0u) << line;
            EXPECT_NE(line.find(" Tag "), std::string::npos) << line;
        }
        int updated = 0;
        for (const auto& [address, outcomes] : Record()) {
            updated += static_cast<int>(std::count(outcomes.begin(), outcomes.end(), "updated"));
            EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), ""), 0) << address;
        }
        EXPECT_EQ(updated, c.updatedRows);
    }
}

// A stop signal reaches the coordinator only; it passes it on to every worker: once, the units
// under way finish and no other is taken; a second one (SIGTERM after SIGINT, as a repeated
// SIGINT may merge with the first one still pending) aborts them. The exit status names the
// first.
TEST_F(ParallelBatchTest, StopSignalsArePassedToEveryWorker) {
    dir.Write("fleet.json", Fleet(6, 20));
    for (const int signals : {1, 2}) {
        SCOPED_TRACE(signals);
        std::filesystem::remove(dir / "history.db");
        auto batch = Start(Batch({"--parallel", "2", "--idle-seconds", "5", "--json"}));
        ASSERT_TRUE(UntilStarted(*batch, 2)) << batch->Err();
        EXPECT_EQ(Children(batch->Pid()).size(), 2u);
        ::kill(batch->Pid(), SIGINT);
        if (signals == 2) {
            // The second once the first is heard: two sent at once may be handled either way.
            ASSERT_TRUE(batch->ReadUntil(
                [](const std::string&, const std::string& err) {
                    return err.find("Stopping: ") != std::string::npos;
                },
                kExitTimeoutMs))
                << batch->Err();
            ::kill(batch->Pid(), SIGTERM);
        }
        EXPECT_EQ(batch->Wait(4 * kExitTimeoutMs), 130) << batch->Err();
        const auto ended = Events(batch->Out(), "unit_ended");
        ASSERT_EQ(ended.size(), 2u) << batch->Out();
        for (const auto& unit : ended) {
            EXPECT_EQ(unit["outcome"], signals == 1 ? "updated" : "aborted") << unit.dump();
        }
        EXPECT_EQ(Events(batch->Out(), "unit_started").size(), 2u);
        const auto summary = Events(batch->Out(), "batch_ended").at(0);
        EXPECT_EQ(summary["pending"], 4);
        EXPECT_EQ(summary["failed"], signals == 1 ? 0 : 2);
        for (const auto& [address, outcomes] : Record()) {
            EXPECT_EQ(outcomes.size(), 1u) << address;
            EXPECT_NE(outcomes.at(0), "") << address;
        }
    }
}

// A worker killed in the middle of a unit: its attempt is recorded as interrupted, and the
// unit is taken again by another worker and updated.
TEST_F(ParallelBatchTest, TheUnitOfAKilledWorkerIsRetriedElsewhere) {
    dir.Write("fleet.json", Fleet(3, 20));
    auto batch = Start(Batch({"--parallel", "2", "--idle-seconds", "3", "--json"}));
    ASSERT_TRUE(UntilStarted(*batch, 2)) << batch->Err();
    const auto workers = Children(batch->Pid());
    ASSERT_EQ(workers.size(), 2u);
    ::kill(workers[0], SIGKILL);
    EXPECT_EQ(batch->Wait(6 * kExitTimeoutMs), 0) << batch->Err();
    const auto summary = Events(batch->Out(), "batch_ended").at(0);
    EXPECT_EQ(summary["updated"], 3);
    EXPECT_EQ(summary["failed"], 0);
    std::vector<std::vector<std::string>> units;
    for (const auto& [address, outcomes] : Record()) units.push_back(outcomes);
    std::sort(units.begin(), units.end());
    EXPECT_EQ(units, (std::vector<std::vector<std::string>>{
                         {"interrupted", "updated"}, {"updated"}, {"updated"}}))
        << batch->Err();
    EXPECT_NE(batch->Err().find(": interrupted (attempt 1: "), std::string::npos) << batch->Err();
    size_t interrupted = 0;
    for (const auto& event : Events(batch->Out(), "unit_ended")) {
        if (event["outcome"] != "interrupted") continue;
        ++interrupted;
        EXPECT_EQ(event["adapter"], "sim");
        EXPECT_EQ(event["attempt"], 1);
    }
    EXPECT_EQ(interrupted, 1u);
    // Nothing of the batch is left running.
    EXPECT_TRUE(Children(batch->Pid()).empty());
}

// Two hundred units on a simulated air of two adapters of four links each: every device is
// heard by both adapters but holds one link at a time, so each unit is updated exactly once,
// by the device's own count and by the record.
TEST_F(ParallelBatchTest, TwoHundredUnitsOnTwoAdaptersOfFourLinks) {
    constexpr int kUnits = 200;
    dir.Write("fleet.json", Fleet(kUnits, 0));
    auto batch = Start(
        Batch({"--parallel", "8", "--sim-adapters", "2", "--links-per-adapter", "4", "--sim-speed",
               "0", "--idle-seconds", "3", "--sim-dump", (dir / "dump").string(), "--json"}));
    ASSERT_EQ(batch->Wait(20 * kExitTimeoutMs), 0) << batch->Err();
    const auto ended = Events(batch->Out(), "batch_ended");
    ASSERT_EQ(ended.size(), 1u) << batch->Out();
    EXPECT_EQ(ended[0]["updated"], kUnits);
    EXPECT_EQ(ended[0]["failed"], 0);
    std::map<std::string, int> byAdapter;
    for (const auto& event : Events(batch->Out(), "unit_started")) {
        ++byAdapter[event["adapter"].get<std::string>()];
    }
    EXPECT_EQ(byAdapter.size(), 2u);
    const auto received = Received(dir / "dump");
    EXPECT_EQ(received.size(), static_cast<size_t>(kUnits));
    for (const auto& [address, report] : received) {
        EXPECT_EQ(report["outcome"], "complete") << address;
        EXPECT_EQ(report["completedTransfers"], 1) << address;
    }
    const auto record = Record();
    EXPECT_EQ(record.size(), static_cast<size_t>(kUnits));
    for (const auto& [address, outcomes] : record) {
        EXPECT_EQ(outcomes, std::vector<std::string>{"updated"}) << address;
    }
}

// An adapter pulled out in the middle of a batch: its units in progress end, it takes no more,
// and its units are taken again on the other adapter; every unit is updated once.
TEST_F(ParallelBatchTest, TheUnitsOfAnUnpluggedAdapterAreRetriedOnTheOther) {
    constexpr int kUnits = 6;
    auto fleet = nlohmann::json::parse(Fleet(kUnits, 20));
    fleet["radio"]["unplugAfterMs"] = 1500;
    fleet["radio"]["unplugAdapter"] = "sim-2";
    dir.Write("fleet.json", fleet.dump());
    auto batch = Start(Batch({"--parallel", "4", "--sim-adapters", "2", "--links-per-adapter", "2",
                              "--idle-seconds", "3", "--retries", "2", "--sim-dump",
                              (dir / "dump").string(), "--json"}));
    EXPECT_EQ(batch->Wait(6 * kExitTimeoutMs), 0) << batch->Err();
    const auto summary = Events(batch->Out(), "batch_ended").at(0);
    EXPECT_EQ(summary["updated"], kUnits);
    // Units were under way on the pulled adapter, and none was started there afterwards.
    std::set<std::string> onPulled;
    for (const auto& event : Events(batch->Out(), "unit_ended")) {
        if (event["adapter"] == "sim-2") {
            EXPECT_NE(event["outcome"], "updated") << event.dump();
            onPulled.insert(event["address"].get<std::string>());
        }
    }
    EXPECT_FALSE(onPulled.empty()) << batch->Out();
    for (const auto& [address, report] : Received(dir / "dump")) {
        EXPECT_EQ(report["completedTransfers"], 1) << address;
    }
    for (const auto& [address, outcomes] : Record()) {
        EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "updated"), 1) << address;
        EXPECT_EQ(outcomes.back(), "updated") << address;
        EXPECT_EQ(onPulled.count(address), outcomes.size() > 1 ? 1u : 0u) << address;
    }
}

// The workers end with their coordinator, even one killed outright.
TEST_F(ParallelBatchTest, WorkersEndWithAKilledCoordinator) {
    dir.Write("fleet.json", Fleet(4, 20));
    auto batch = Start(Batch({"--parallel", "2", "--idle-seconds", "30", "--json"}));
    ASSERT_TRUE(UntilStarted(*batch, 2)) << batch->Err();
    const auto workers = Children(batch->Pid());
    ASSERT_EQ(workers.size(), 2u);
    ::kill(batch->Pid(), SIGKILL);
    batch->Wait(kExitTimeoutMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto anyRuns = [&] { return std::any_of(workers.begin(), workers.end(), Runs); };
    while (anyRuns() && std::chrono::steady_clock::now() < deadline) {
        batch->ReadUntil([](const std::string&, const std::string&) { return false; }, 50);
    }
    EXPECT_FALSE(anyRuns());
}

}  // namespace
}  // namespace mirelo::test

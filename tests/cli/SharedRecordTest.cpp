// Two batch processes started together on one fleet and one record, SQLite and PostgreSQL:
// they share the units, and no unit is upgraded twice or left out.

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/CommandLineFixture.h"
#include "support/PostgresServer.h"

namespace mirelo::test {
namespace {

constexpr int kUnits = 100;

std::string UnitAddress(int index) {
    char text[32];
    std::snprintf(text, sizeof text, "00:02:5b:10:%02x:%02x", index / 256, index % 256);
    return text;
}

// The last batch_ended event of a batch's JSON lines; null when there is none.
nlohmann::json BatchEnded(const std::string& out) {
    nlohmann::json ended;
    for (const auto& event : JsonLines(out)) {
        if (event["event"] == "batch_ended") ended = event;
    }
    return ended;
}

// The addresses of the units whose transfer a process's simulated devices wrote to `dump`,
// each a complete one.
std::set<std::string> Received(const std::filesystem::path& dump) {
    std::set<std::string> units;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dump, error)) {
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        const auto report = nlohmann::json::parse(in);
        EXPECT_EQ(report["outcome"], "complete") << entry.path();
        std::string address = entry.path().stem().string();
        for (char& c : address) c = c == '-' ? ':' : c;
        units.insert(address);
    }
    return units;
}

// The record, an SQLite file or a PostgreSQL database on a server of the case's own.
class SharedRecordTest : public CommandLineTest, public ::testing::WithParamInterface<std::string> {
protected:
    std::unique_ptr<ChildProcess> StartBatch(const std::string& db, const std::string& dump) {
        return Start({"batch", "--image", kSamples + "/sample-eeprom.img", "--devices",
                      (dir / "units.txt").string(), "--idle-seconds", "20", "--sim-devices",
                      (dir / "fleet.json").string(), "--sim-dump", (dir / dump).string(),
                      "--sim-speed", "0", "--db", db, "--json"});
    }
};

TEST_P(SharedRecordTest, TwoBatchesShareAHundredUnitsAndUpgradeEachOnce) {
    dir.Write("fleet.json", R"({"generate": [{"count": 100, "type": "bootloader",
        "namePrefix": "Tag ", "addressPrefix": "00:02:5b:10", "expectsEeprom": true,
        "advertisingIntervalMs": 100}], "radio": {"scanDurationMs": 0}})");
    std::string list;
    std::set<std::string> all;
    for (int i = 1; i <= kUnits; ++i) {
        list += UnitAddress(i) + "\n";
        all.insert(UnitAddress(i));
    }
    dir.Write("units.txt", list);
    std::unique_ptr<PostgresServer> server;
    std::string db = (dir / "history.db").string();
    if (GetParam() == "postgresql") {
        server = std::make_unique<PostgresServer>();
        ASSERT_EQ(server->Error(), "");
        const std::string database = server->CreateDatabase();
        ASSERT_NE(database, "");
        db = server->Url(database);
    }
    const std::string dumps[] = {"dump-1", "dump-2"};
    std::unique_ptr<ChildProcess> batches[] = {StartBatch(db, dumps[0]), StartBatch(db, dumps[1])};
    // Both pipes are read by turns, so that neither process waits on a full one.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(8 * kExitTimeoutMs);
    const auto never = [](const std::string&, const std::string&) { return false; };
    const auto ended = [](const ChildProcess& batch) {
        return batch.Out().find("\"batch_ended\"") != std::string::npos;
    };
    while (std::chrono::steady_clock::now() < deadline &&
           !(ended(*batches[0]) && ended(*batches[1]))) {
        for (auto& batch : batches) batch->ReadUntil(never, 50);
    }
    int updated = 0;
    std::set<std::string> received[2];
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(batches[i]->Wait(kExitTimeoutMs), 0) << batches[i]->Err();
        const auto summary = BatchEnded(batches[i]->Out());
        ASSERT_TRUE(summary.is_object()) << batches[i]->Err();
        EXPECT_EQ(summary["failed"], 0);
        EXPECT_EQ(summary["pending"], 0);
        received[i] = Received(dir / dumps[i]);
        // What a process counts updated is what its own devices received.
        EXPECT_EQ(summary["updated"], received[i].size()) << batches[i]->Err();
        updated += summary["updated"].get<int>();
    }
    EXPECT_EQ(updated, kUnits);
    std::set<std::string> both;
    std::set_intersection(received[0].begin(), received[0].end(), received[1].begin(),
                          received[1].end(), std::inserter(both, both.end()));
    EXPECT_TRUE(both.empty()) << *both.begin();
    std::set<std::string> either = received[0];
    either.insert(received[1].begin(), received[1].end());
    EXPECT_EQ(either, all);

    // The record: one updated row per unit, nothing left open.
    auto history = Start({"history", "--db", db, "--format", "json"});
    EXPECT_EQ(history->Wait(kExitTimeoutMs), 0) << history->Err();
    std::map<std::string, int> updatedRows;
    for (const auto& row : JsonLines(history->Out())) {
        EXPECT_NE(row["outcome"], "") << row.dump();
        if (row["outcome"] == "updated") ++updatedRows[row["address"]];
    }
    EXPECT_EQ(updatedRows.size(), all.size());
    for (const auto& [address, count] : updatedRows) EXPECT_EQ(count, 1) << address;
}

INSTANTIATE_TEST_SUITE_P(Records, SharedRecordTest, ::testing::Values("sqlite", "postgresql"));

}  // namespace
}  // namespace mirelo::test

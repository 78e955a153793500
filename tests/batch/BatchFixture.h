#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/SimControllerTest.h"
#include "batch/BatchRun.h"
#include "record/SqliteRecordStore.h"

namespace mirelo::test {

// The address of generated unit `index` (from 1).
inline std::string UnitAddress(int index) {
    char text[32];
    std::snprintf(text, sizeof text, "00:02:5b:10:%02x:%02x", index / 256, index % 256);
    return text;
}

// A fleet of `count` bootloader units "Tag 01".. at UnitAddress(i); `faults` maps a unit's
// index to the JSON of its faults object.
inline std::string Fleet(int count, const std::map<int, std::string>& faults = {},
                         const std::string& extraDevices = "") {
    std::string devices;
    for (int i = 1; i <= count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "Tag %02d", i);
        nlohmann::json device = {{"name", name},
                                 {"address", UnitAddress(i)},
                                 {"type", "bootloader"},
                                 {"advertisingIntervalMs", 100},
                                 {"expectsEeprom", true}};
        if (const auto fault = faults.find(i); fault != faults.end()) {
            device["faults"] = nlohmann::json::parse(fault->second);
        }
        devices += (devices.empty() ? "" : ",") + device.dump();
    }
    if (!extraDevices.empty()) devices += (devices.empty() ? "" : ",") + extraDevices;
    return R"({"devices": [)" + devices + R"(], "radio": {"scanDurationMs": 0}})";
}

// A batch on the controller over the simulated radio, with its record in the test's directory
// and its JSON lines and report kept as text.
class BatchTest : public SimControllerTest {
protected:
    void SetUp() override {
        std::string error;
        store = SqliteRecordStore::Open((dir / "history.db").string(), true, error);
        ASSERT_TRUE(store) << error;
        image = dir.Write("image.img", SampleImage::Eeprom(256, 1)).string();
    }

    // Drops the tool, the radio and the record of the case before, and opens a new record;
    // false when it cannot be opened.
    bool StartAfresh() {
        dlg.reset();
        radio.reset();
        heldLocks.clear();
        store.reset();
        std::filesystem::remove(dir / "history.db");
        std::string error;
        store = SqliteRecordStore::Open((dir / "history.db").string(), true, error);
        EXPECT_TRUE(store) << error;
        return store != nullptr;
    }

    BatchRequest Request() const {
        BatchRequest request;
        request.unit.image = image;
        request.unit.scanSeconds = 3;
        request.idleSeconds = 5;
        request.station = "rig";
        request.adapter = "sim";
        request.version = "3.0.0.5";
        return request;
    }

    // Runs a batch; its exit status.
    int RunBatch(const BatchRequest& request) {
        BatchOutput output{err, &events, &stop, &abort, [this] { return Stamp(); }};
        dlg->Model().SetObserver(&events);
        const int status = BatchRun(*dlg, loop, *store, output).Run(request);
        dlg->Model().SetObserver(nullptr);
        return status;
    }

    // An ISO 8601 stamp of the virtual time, so that the record's order is the loop's.
    std::string Stamp() const {
        const uint64_t ms = loop.Now();
        char text[48];
        std::snprintf(text, sizeof text, "2026-12-13T%02llu:%02llu:%02llu.%03lluZ",
                      static_cast<unsigned long long>(ms / 3600000 % 24),
                      static_cast<unsigned long long>(ms / 60000 % 60),
                      static_cast<unsigned long long>(ms / 1000 % 60),
                      static_cast<unsigned long long>(ms % 1000));
        return text;
    }

    // The JSON-lines events written so far.
    std::vector<nlohmann::json> Events() const {
        std::vector<nlohmann::json> parsed;
        std::istringstream in(jsonLines.str());
        for (std::string line; std::getline(in, line);)
            parsed.push_back(nlohmann::json::parse(line));
        return parsed;
    }

    // The record's rows as "address outcome attempt".
    std::vector<std::string> RowsText(const HistoryFilter& filter = {}) const {
        std::vector<std::string> rows;
        for (const auto& row : store->Rows(filter)) {
            rows.push_back(row.address + " " + row.outcome + " " + std::to_string(row.attempt));
        }
        return rows;
    }

    // The report the simulated unit wrote on its last transfer.
    nlohmann::json Dump(const std::string& address) const {
        std::string file = address;
        for (char& c : file) c = c == ':' ? '-' : c;
        std::ifstream in(dir / "dump" / (file + ".json"));
        if (!in) return nullptr;
        return nlohmann::json::parse(in);
    }

    std::unique_ptr<SqliteRecordStore> store;
    std::string image;
    std::ostringstream err;
    std::ostringstream jsonLines;
    BatchEvents events{jsonLines, [this] { return Stamp(); }};
    std::atomic<int> stop{0};
    std::atomic<int> abort{0};
};

}  // namespace mirelo::test

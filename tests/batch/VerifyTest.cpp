#include <csignal>
#include <optional>

#include "BatchFixture.h"
#include "app/ExitStatus.h"
#include "batch/UnitVerification.h"

using namespace mirelo;
using namespace mirelo::test;

namespace {

constexpr const char* kSet = "00:02:5b:20:00:01";

std::string Headset(const std::string& faults) {
    nlohmann::json device = {{"name", "Set 1"}, {"address", kSet}, {"type", "vmupgrade"}};
    if (!faults.empty()) device["faults"] = nlohmann::json::parse(faults);
    return R"({"devices": [)" + device.dump() + R"(], "radio": {"scanDurationMs": 0}})";
}

// One unit, checked after its update or not: what its record row and its unit_ended event
// say, for a unit that runs its new image and for each way a unit can fail its check.
TEST_F(BatchTest, TheCheckAfterTheUpdate) {
    const auto flash = dir.Write("image.xuv", SampleImage::Flash(512, 2)).string();
    const std::string trim = R"({"afterUpdate": "changedCrystalTrim"})";
    const struct {
        const char* name;
        std::string fleet;
        bool verify;
        std::string outcome;
        bool verified;
        std::string reason;  // what the reason starts with; an updated unit's is its figures
    } cases[] = {
        {"bootloader unit that runs its image", Fleet(1), true, "updated", true, ""},
        {"back in its bootloader", Fleet(1, {{1, R"({"afterUpdate": "bootloader"})"}}), true,
         "not_verified", false,
         "After its restart the device is in its bootloader, not in its application."},
        {"without the application's service",
         Fleet(1, {{1, R"({"afterUpdate": "noApplicationService"})"}}), true, "not_verified", false,
         "After its restart the device does not offer the application's update service."},
        {"another crystal trim", Fleet(1, {{1, trim}}), true, "not_verified", false,
         "After its restart the device gives the crystal trim 0x"},
        // Both values are named, as the status log shows them.
        {"another crystal trim, from its key block",
         R"({"devices": [{"name": "Tag 01", "address": ")" + UnitAddress(1) +
             R"(", "type": "bootloader", "keyAccess": "keyblock", "expectsEeprom": true,
              "keyDatabase": ")" MIRELO_KEY_DATABASE
             R"(", "identity": {"crystalTrim": 52}, "faults": )" +
             trim + R"(}], "radio": {"scanDurationMs": 0}})",
         true, "not_verified", false,
         "After its restart the device gives the crystal trim 0x0035, not 0x0034 as before the "
         "update."},
        {"not checked", Fleet(1, {{1, R"({"afterUpdate": "bootloader"})"}}), false, "updated",
         false, ""},
        {"VM-upgrade unit that runs its image", Headset(""), true, "updated", true, ""},
        {"VM-upgrade unit whose channel no longer answers",
         Headset(R"({"noConnectAfterUpdate": true})"), true, "not_verified", false,
         "The check was not done within 30 s."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartAfresh();
        Boot(c.fleet);
        err.str("");
        jsonLines.str("");
        BatchRequest request = Request();
        request.selection.SetAll();
        request.verify = c.verify;
        if (c.fleet.find("vmupgrade") != std::string::npos) request.unit.image = flash;
        const uint64_t startMs = loop.Now();
        EXPECT_EQ(RunBatch(request), c.outcome == "updated" ? kExitOk : kExitFailed) << err.str();
        // Bounded by the check's time-out beyond the update itself.
        EXPECT_LT(loop.Now() - startMs, 120000u);

        // One row: a unit that failed its check is not sent its image again.
        const auto rows = store->Rows({});
        ASSERT_EQ(rows.size(), 1u) << err.str();
        const AttemptRecord& row = rows.front();
        EXPECT_EQ(row.outcome, c.outcome);
        EXPECT_EQ(row.verified, c.verified);
        if (!c.reason.empty()) {
            EXPECT_EQ(row.reason.rfind(c.reason, 0), 0u) << row.reason;
        }
        EXPECT_EQ(row.phase, c.outcome == "updated" ? "" : "verify");
        EXPECT_GT(row.bytes, 0);

        const auto events = Events();
        const auto ended = std::find_if(events.begin(), events.end(), [](const auto& event) {
            return event["event"] == "unit_ended";
        });
        ASSERT_NE(ended, events.end());
        EXPECT_EQ((*ended)["outcome"], c.outcome);
        EXPECT_EQ((*ended)["verified"], c.verified);
        EXPECT_EQ((*ended)["phase"], row.phase);
        EXPECT_EQ(events.back()["not_verified"], c.outcome == "not_verified" ? 1 : 0);
        EXPECT_EQ(events.back()["failed"], 0);
        if (c.outcome == "not_verified") {
            EXPECT_NE(err.str().find(": not_verified (attempt 1"), std::string::npos) << err.str();
        }
        // The unit was let go.
        EXPECT_EQ(dlg->BleInterface()->State(), ConnectionState::Idle);
    }
}

// A second stop signal during the check ends it at once (it would otherwise wait out its
// time-out on a silent unit): the unit is not verified, and the batch says it was stopped.
TEST_F(BatchTest, ASecondSignalEndsTheCheckAtOnce) {
    Boot(Headset(R"({"noConnectAfterUpdate": true})"));
    BatchRequest request = Request();
    request.selection.SetAll();
    request.unit.image = dir.Write("image.xuv", SampleImage::Flash(512, 2)).string();
    constexpr uint32_t kPollTimer = 0x7E57;
    std::optional<uint64_t> signalledMs;
    loop.SetTimer(kPollTimer, 50, [&] {
        if (signalledMs || !dlg->CheckInProgress()) return;
        signalledMs = loop.Now();
        stop = SIGINT;
        abort = SIGINT;
    });
    EXPECT_EQ(RunBatch(request), kExitInterrupted) << err.str();
    loop.KillTimer(kPollTimer);
    ASSERT_TRUE(signalledMs);
    EXPECT_LT(loop.Now() - *signalledMs, UnitVerification::kTimeoutMs);
    const auto rows = store->Rows({});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().outcome, "not_verified");
    EXPECT_EQ(rows.front().reason, "Interrupted: the check was given up.");
    EXPECT_EQ(dlg->BleInterface()->State(), ConnectionState::Idle);
}

}  // namespace

// The VM upgrade engine end to end: the connection manager on the simulated radio with the
// simulated VM-upgrade device, and a driver in the controller's role. Virtual time only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "EngineRecords.h"
#include "TestImages.h"
#include "VmUpgradeDriver.h"
#include "core/BleAddress.h"
#include "core/EventBus.h"
#include "core/ManualEventLoop.h"
#include "sim/SimHost.h"
#include "sim/VmUpgradeDevice.h"
#include "support/FakeAesLibrary.h"
#include "support/FakeUserPrompts.h"
#include "support/TempDir.h"

using namespace mirelo;
using namespace mirelo::test;
using sim::VmUpgradeDevice;
using sim::VmUpgradeStep;
using ::testing::Contains;
using ::testing::Not;

namespace {

using HostAck = VmUpgradeDevice::HostAck;

// Each test builds a fresh simulated host holding one configured VM-upgrade device through
// AddDevice, then Run hands the image to a new driver, connects, and drives the manual loop until
// the driver has an outcome or a test predicate holds. Every notify record goes both into `posted`
// via CollectEngineRecords and to the driver, so tests assert on the outcome string, on posted
// lines and their order, and on what the device recorded receiving and acknowledging. UseImage
// must come before Run, since the driver takes `image` there. kRunLimitMs caps every wait at ten
// minutes of virtual time.
constexpr uint64_t kRunLimitMs = 10 * 60 * 1000;

class VmUpgradeSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Records can arrive while no driver exists (before Run, or after AddDevice reset it),
        // hence the null check.
        SetNotifyTarget(loop, [this](NotifyRecord& record) {
            CollectEngineRecords(posted, record);
            if (driver) driver->OnRecord(record);
        });
        ASSERT_TRUE(ParseAddressText("00:02:5b:00:a5:a5", address));
        // Every test starts with the counting image unless it calls UseImage again.
        UseImage(Counting(1000));
    }
    void TearDown() override {
        // Draining the loop first lets pending records still reach the driver before it is
        // destroyed and the target is cleared.
        loop.RunUntilIdle();
        driver.reset();
        ClearNotifyTarget();
        if (host) {
            // Every record the host handed out must have been consumed by the end of the test.
            EXPECT_EQ(host->OutstandingRecords(), 0u);
        }
    }

    void UseImage(const std::string& content, const std::string& name = "image.bin") {
        // Writes the content into the temp dir and points the image handler at that file instead
        // of its default path.
        image.SetPath(dir.Write(name, content).string());
    }

    // A new host with one VM-upgrade device, and the connection manager on it.
    VmUpgradeDevice& AddDevice(VmUpgradeDevice::Settings settings = {}) {
        // Pending work is drained, then the driver, interface and host are destroyed in that
        // order, because the driver refers to `*ble` and `ble` refers to `*host`; replacing `host`
        // below destroys the old one.
        loop.RunUntilIdle();
        driver.reset();
        ble.reset();
        // Clearing here keeps each case of a looping test judged only on its own lines.
        posted.clear();
        host = std::make_unique<sim::SimHost>(loop, sim::SimHostSettings{});
        sim::PeripheralConfig config;
        config.address = address;
        config.name = "VM device";
        auto model = std::make_unique<VmUpgradeDevice>(std::move(settings));
        // The host owns the model; `device` is a non-owning view valid until the next AddDevice or
        // teardown.
        device = model.get();
        host->AddDevice(std::move(config), std::move(model));
        // The hooks are a callback that always returns true and one that does nothing.
        ble = std::make_unique<CBLEInterface>(*host, aes, prompts,
                                              BleInterfaceHooks{[](bool) { return true; }, [] {}});
        return *device;
    }

    // Starts the host, scans, stops the scan once the device is heard and connects to it; the
    // driver chooses the engine at Connected. Runs until the run has an outcome or `until`
    // holds (at most ten minutes of virtual time).
    void Run(int32_t minBatteryMv = 0, const std::function<bool()>& until = {}) {
        driver = std::make_unique<VmUpgradeDriver>(loop, *ble, image, minBatteryMv);
        uint32_t messageId = 0;
        ASSERT_EQ(ble->Init(
                      [this](uint32_t type, HostMessageContents contents) {
                          // Host messages are routed straight back into the interface, so it
                          // handles its own host's events.
                          ble->HandleHostMessage(type, contents);
                      },
                      messageId, 0),
                  0);
        // Each step waits on virtual time; an ASSERT failure returns from Run at once, leaving the
        // driver without an outcome.
        ASSERT_TRUE(RunFor([&] { return ble->State() == ConnectionState::Idle; }));
        ASSERT_TRUE(ble->StartScan());
        ASSERT_TRUE(RunFor([&] { return !ble->Devices().empty(); }));
        // The scan is stopped before connecting, once at least one device has been heard.
        ble->Host().VornikBleHostStopLESearch();
        ASSERT_TRUE(ble->Connect(address));
        Continue(until);
    }
    // Runs on until the outcome or `until`.
    void Continue(const std::function<bool()>& until = {}) {
        // An empty `until` never ends the run early, so only the driver's outcome or the time
        // limit does.
        ASSERT_TRUE(RunFor([&] { return driver->outcome || (until && until()); }));
        // Records posted together with the outcome are collected before the test inspects
        // `posted`.
        loop.RunUntilIdle();  // what was posted on the way
    }
    bool RunFor(const std::function<bool()>& done) {
        const uint64_t limit = loop.Now() + kRunLimitMs;
        // Returns true only if RunUntil succeeds and `done` holds at the end; reaching the limit
        // without `done` gives false.
        return loop.RunUntil([&] { return done() || loop.Now() > limit; }) && done();
    }
    // Runs until the engine reaches `state`.
    void RunToState(int32_t state, int32_t minBatteryMv = 0) {
        Run(minBatteryMv, [&] { return driver->EngineState() == state; });
        // Run also stops at an outcome, so this confirms the engine actually reached `state`
        // instead of finishing first.
        ASSERT_EQ(driver->EngineState(), state);
    }

    std::string Outcome() const {
        // Gives strings such as "STATUS_COMPLETE 100", or "none" while the run has no outcome.
        if (!driver->outcome) return "none";
        return std::string(StatusKindName(driver->outcome->kind)) + " " +
               std::to_string(driver->outcome->value);
    }
    bool Logged(const std::string& line) const {
        return std::find(posted.begin(), posted.end(), line) != posted.end();
    }
    // Whether `lines` were posted in this order (others may come between).
    bool LoggedInOrder(const Strings& lines) const {
        // Each search resumes at the previous match, not past it, so a line repeated in `lines`
        // can be met by a single posting.
        auto at = posted.begin();
        for (const auto& line : lines) {
            at = std::find(at, posted.end(), line);
            if (at == posted.end()) return false;
        }
        return true;
    }
    std::vector<uint8_t> ImageBytes(const std::string& content) const {
        // Copies the characters byte for byte.
        return std::vector<uint8_t>(content.begin(), content.end());
    }

    ManualEventLoop loop;
    // Declared before `image`, whose initializer uses it.
    TempDir dir;
    BleAddress address;
    FakeAesLibrary aes;
    FakeUserPrompts prompts;
    std::unique_ptr<sim::SimHost> host;
    VmUpgradeDevice* device = nullptr;
    // Declaration order makes members destruct as driver, then ble, then host, matching their
    // references to each other.
    std::unique_ptr<CBLEInterface> ble;
    ImageFileHandler image{dir / "OTATmp.Img"};
    std::unique_ptr<VmUpgradeDriver> driver;
    Strings posted;
};

// Names the point in the device's sequence where a fault fires; offset 0 is the start of that
// step.
sim::VmUpgradeStepMatch At(VmUpgradeStep step, uint32_t offset = 0) { return {step, offset}; }

}  // namespace

TEST_F(VmUpgradeSimTest, AWholeRunGoesThroughTheRestartToCompletion) {
    VmUpgradeDevice::Settings settings;
    // Three validation rounds make the device answer with the backoff three times, counted below.
    settings.validationRounds = 3;
    AddDevice(settings);
    Run();
    EXPECT_EQ(Outcome(), "STATUS_COMPLETE 100");
    EXPECT_EQ(device->Received(), Range(0, 1000));
    // After the commit the device's resume point is back at 0.
    EXPECT_EQ(device->ResumePoint(), 0);
    EXPECT_TRUE(LoggedInOrder({
        "LOG_STATUS Configuring device notifications...",
        "LOG_STATUS Notifications configuration complete.",
        "LOG_STATUS Sending VM Upgrade Connect command",
        "LOG_STATUS TALU VMU Connected. Status code 0x00\n",
        "LOG_STATUS TALU Notification registered. Status code 0x00\n",
        "LOG_STATUS TALU Sync CFM Response RP: 0 PID: 0x12345678 Version: 3",
        "LOG_STATUS Starting upgrade from the beginning.",
        "LOG_STATUS TALU Start CFM Response Status: 0 Battery level: 3700",
        "LOG_STATUS Received Upgrade Data Bytes REQ Num bytes: 0 Start offset: 0",
        "LOG_STATUS Data Transfer progress: 100.00%",
        "LOG_STATUS Sending Is_Validation_Done request",
        "LOG_STATUS TALU Is Validation Done CFM Response Backoff time: 500ms",
        "LOG_STATUS Sending Is Validation Done Request",
        "LOG_STATUS Received Upgrade Transfer Complete IND",
        "LOG_STATUS Transfer complete res ACK'd, disconnect in 2000ms",
        "LOG_STATUS Device has reconnected after reboot",
        "LOG_STATUS TALU Sync CFM Response RP: 3 PID: 0x12345678 Version: 3",
        "LOG_STATUS Resuming upgrade assuming data has been transferred.",
        "LOG_STATUS Sending Upgrade In Progress Res (abort = false)",
        "LOG_STATUS Received TALU Commit REQ",
        "LOG_STATUS Received Upgrade Complete IND",
        "LOG_STATUS TALU VMU Disconnected. Status code 0x00\n",
        "EV_UPGRADE_STATUS STATUS_COMPLETE 100",
    }));
    EXPECT_EQ(std::count(posted.begin(), posted.end(),
                         "LOG_STATUS TALU Is Validation Done CFM Response Backoff time: 500ms"),
              3);
    // The timer armed before the restart expired unarmed and said nothing.
    EXPECT_THAT(posted, Not(Contains(testing::HasSubstr("Unexpected"))));
    EXPECT_GE(driver->timersArmed, 5);
    // 1000 bytes in packets of at most 12 give 83 full packets (996 bytes) and one of 4, so 84
    // progress values.
    EXPECT_EQ(driver->progress.size(), 84u);  // one per packet of at most 12 bytes
    EXPECT_EQ(driver->progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(driver->progress.begin(), driver->progress.end()));
    EXPECT_EQ(ble->State(), ConnectionState::Idle);
}

TEST_F(VmUpgradeSimTest, TheDeviceReceivesExactlyTheBytesItAskedFor) {
    using Plan = std::vector<VmUpgradeDevice::Settings::Request>;
    // Each plan entry is a request the device makes; an empty plan lets the device ask for the
    // whole image.
    const struct {
        const char* what;
        Plan plan;
    } plans[] = {
        {"whole image", {}},
        {"partial requests of 30 bytes", {{30, 0}, {30, 0}, {30, 0}, {30, 0}}},
        {"start offsets", {{48, 0}, {12, 100}, {5, 3}, {30, 1}}},
        {"a start offset beyond the end, then the rest", {{48, 0}, {12, 5000}}},
    };
    const struct {
        const char* what;
        std::string content;
        const char* name;
    } images[] = {
        {"raw", Counting(1000), "image.bin"},
        {"XUV", Xuv(500), "image.xuv"},
    };
    // Two images times four plans give eight runs, each on a new device from AddDevice.
    for (const auto& kind : images) {
        for (const auto& plan : plans) {
            SCOPED_TRACE(std::string(kind.what) + ", " + plan.what);
            UseImage(kind.content, kind.name);
            VmUpgradeDevice::Settings settings;
            settings.requestPlan = plan.plan;
            AddDevice(settings);
            Run();
            EXPECT_EQ(Outcome(), "STATUS_COMPLETE 100");
            EXPECT_TRUE(device->ReceivedWhatItAskedFor(Range(0, 1000)));
            EXPECT_FALSE(device->Received().empty());
            // Only the last plan has two requests, and it alone asks from offset 5000, so exactly
            // that run logs the beyond-EOF error.
            EXPECT_EQ(Logged("LOG_ERROR TALU Data Request Start offset: 5000 is beyond EOF"),
                      plan.plan.size() == 2);
        }
    }
}

TEST_F(VmUpgradeSimTest, ADeviceThatKeepsTheLinkAfterTheTransferGoesOnAfterTheTimer) {
    VmUpgradeDevice::Settings settings;
    // The device stays connected instead of restarting, so the engine's 2000 ms timer finds the
    // link up and carries on without a reconnect.
    settings.faults.noRestart = true;
    AddDevice(settings);
    Run();
    EXPECT_EQ(Outcome(), "STATUS_COMPLETE 100");
    EXPECT_TRUE(LoggedInOrder({"LOG_STATUS Transfer complete res ACK'd, disconnect in 2000ms",
                               "LOG_STATUS Device did not disconnect, assuming it can continue.",
                               "LOG_STATUS Sending VM Upgrade Connect command",
                               "LOG_STATUS Resuming upgrade assuming data has been transferred.",
                               "EV_UPGRADE_STATUS STATUS_COMPLETE 100"}));
    EXPECT_FALSE(Logged("LOG_STATUS Device has reconnected after reboot"));
    EXPECT_EQ(device->Received(), Range(0, 1000));
}

TEST_F(VmUpgradeSimTest, TheBatteryIsCheckedAgainstTheMinimum) {
    // The check is inclusive: 2999 below a minimum of 3000 cancels, 3000 passes, and a minimum of
    // 0 lets a 0 mV reading pass.
    const struct {
        int32_t minimum;
        uint16_t battery;
        const char* outcome;
    } cases[] = {
        {3000, 2999, "STATUS_CANCELLED 100"},
        {3000, 3000, "STATUS_COMPLETE 100"},
        {0, 0, "STATUS_COMPLETE 100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.battery);
        VmUpgradeDevice::Settings settings;
        settings.batteryMv = c.battery;
        AddDevice(settings);
        Run(c.minimum);
        EXPECT_EQ(Outcome(), c.outcome);
        EXPECT_EQ(Logged("LOG_ERROR Start CFM: Battery level too low. (2999mV, < 3000mV)"),
                  c.battery == 2999);
    }
}

TEST_F(VmUpgradeSimTest, ARefusedStartOrAnErrorIndicationCancelsTheRun) {
    const struct {
        const char* what;
        std::function<void(sim::VmUpgradeFaults&)> fault;
        const char* line;
    } cases[] = {
        {"status 29", [](auto& f) { f.startStatus = 29; }, "LOG_ERROR Start CFM: APP NOT READY"},
        {"battery low", [](auto& f) { f.batteryLow = true; },
         "LOG_ERROR Start CFM: ERROR_BATTERY_LOW(error 33)"},
        {"error indication 0x21 during the transfer",
         [](auto& f) {
             // The device sends error indication 0x21 once its data transfer reaches offset 120.
             f.errorIndication = {At(VmUpgradeStep::Data, 120), 0x21};
         },
         "LOG_STATUS TALU ErrorWarn IND: ERROR_BATTERY_LOW(code: 33) in State: 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VmUpgradeDevice::Settings settings;
        c.fault(settings.faults);
        AddDevice(settings);
        Run();
        EXPECT_EQ(Outcome(), "STATUS_CANCELLED 100");
        EXPECT_TRUE(Logged(c.line));
    }
}

TEST_F(VmUpgradeSimTest, AnErrorIndicationWithCode0IsOnlyLogged) {
    VmUpgradeDevice::Settings settings;
    // The same indication with code 0 is reported but changes neither the outcome nor the bytes
    // received.
    settings.faults.errorIndication = {At(VmUpgradeStep::Data, 120), 0};
    AddDevice(settings);
    Run();
    EXPECT_TRUE(Logged("LOG_STATUS TALU ErrorWarn IND: SUCCESS(code: 0) in State: 7"));
    EXPECT_EQ(Outcome(), "STATUS_COMPLETE 100");
    EXPECT_EQ(device->Received(), Range(0, 1000));
}

TEST_F(VmUpgradeSimTest, AMismatchedSyncLeavesTheRunWaitingForTheOperator) {
    const struct {
        const char* what;
        std::function<void(sim::VmUpgradeFaults&)> fault;
        const char* line;
        HostAck ack;
    } cases[] = {
        {"sync id",
         [](auto& f) { f.syncId = 0x12345679; },
         "LOG_ERROR TALU Sync CFM PID 0x12345679 does not match Sync Req PID: 12345678",
         {UPGRADE_SYNC_CFM, 5}},
        {"protocol version",
         [](auto& f) { f.protocolVersion = 2; },
         "LOG_ERROR TALU Sync CFM Protocol version 2 not supported.",
         {UPGRADE_SYNC_CFM, 5}},
        // The start request has gone out; its confirmation is then unexpected.
        {"resume point",
         [](auto& f) { f.resumePoint = 2; },
         "LOG_ERROR Unsupported resume point: 2",
         {UPGRADE_START_CFM, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VmUpgradeDevice::Settings settings;
        c.fault(settings.faults);
        AddDevice(settings);
        // The run stops once the device has recorded the host's answer `c.ack`, since the engine
        // then waits with no outcome of its own.
        Run(0, [&] {
            const auto& acks = device->HostAcks();
            return std::find(acks.begin(), acks.end(), c.ack) != acks.end();
        });
        // The engine stays in syncing however each mismatch is reached, and only Abort ends the
        // run.
        EXPECT_EQ(driver->EngineState(), VMU_SYNCING);
        EXPECT_TRUE(Logged(c.line));
        // The operator ends it.
        driver->Abort();
        Continue();
        EXPECT_EQ(Outcome(), "STATUS_ABORTED 100");
    }
}

TEST_F(VmUpgradeSimTest, MisplacedBadlySizedAndUnsupportedMessagesAreAnsweredAndTheRunGoesOn) {
    const struct {
        const char* what;
        std::function<void(sim::VmUpgradeFaults&)> fault;
        const char* line;  // nullptr: none
        HostAck ack;
    } cases[] = {
        {"commit request during the transfer",
         [](auto& f) {
             // Each fault injects one out-of-place message at the given point; the run need only
             // continue until the device records the host's answer.
             f.extraMessages = {{At(VmUpgradeStep::Data, 60), UPGRADE_COMMIT_REQ}};
         },
         "LOG_ERROR Unexpected Commit REQ in state 7",
         {UPGRADE_COMMIT_REQ, 6}},
        {"transfer complete before the data",
         [](auto& f) {
             f.extraMessages = {{At(VmUpgradeStep::StartReq), UPGRADE_TRANSFER_COMPLETE_IND}};
         },
         "LOG_STATUS Unexpected Transfer Complete IND in state 5",
         {UPGRADE_TRANSFER_COMPLETE_IND, 6}},
        {"version confirmation",
         [](auto& f) {
             f.extraMessages = {{At(VmUpgradeStep::StartDataReq), UPGRADE_VERSION_CFM}};
         },
         "LOG_ERROR Version CFM not supported.",
         {UPGRADE_VERSION_CFM, 1}},
        {"variant confirmation",
         [](auto& f) {
             f.extraMessages = {{At(VmUpgradeStep::Data, 24), UPGRADE_VARIANT_CFM}};
         },
         "LOG_ERROR Variant CFM not supported.",
         {UPGRADE_VARIANT_CFM, 1}},
        {"an upgrade message whose length field is wrong",
         [](auto& f) {
             f.wrongLength = {{UPGRADE_IS_VALIDATION_DONE_CFM, true}};
         },
         nullptr,
         {UPGRADE_IS_VALIDATION_DONE_CFM, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VmUpgradeDevice::Settings settings;
        // Two validation rounds give the wrong-length case a validation-done confirmation to
        // corrupt.
        settings.validationRounds = 2;
        c.fault(settings.faults);
        AddDevice(settings);
        Run(0, [&] {
            const auto& acks = device->HostAcks();
            return std::find(acks.begin(), acks.end(), c.ack) != acks.end();
        });
        EXPECT_THAT(device->HostAcks(), Contains(c.ack));
        // The wrong-length case has no log line to check, only the host's answer.
        if (c.line) {
            EXPECT_TRUE(Logged(c.line));
        }
    }
}

TEST_F(VmUpgradeSimTest, AbortEndsTheRunInEachState) {
    // Brings the engine to idle after the device reports an error and the link drops, the starting
    // point for the idle case.
    const auto errorDuringTransfer = [](sim::VmUpgradeFaults& f) {
        f.errorIndication = {At(VmUpgradeStep::Data, 120), 0x21};
    };
    const struct {
        int32_t state;
        const char* outcome;  // within a minute
        bool linkUp;          // the abort found the link connected
        bool abortConfirmed;  // the device confirmed UPGRADE_ABORT_REQ
        std::function<void(sim::VmUpgradeFaults&)> fault;
    } cases[] = {
        {VMU_CONFIGURING_NOTIFICATIONS, "STATUS_ABORTED 100", true, false, {}},
        // Before the VM upgrade connection is open the device refuses the abort request; the
        // engine gives up waiting for its confirmation.
        {VMU_CONNECTING, "STATUS_ABORTED 100", true, false, {}},
        {VMU_REGISTERING, "STATUS_ABORTED 100", true, true, {}},
        {VMU_SYNCING, "STATUS_ABORTED 100", true, true, {}},
        {VMU_STARTING, "STATUS_ABORTED 100", true, true, {}},
        {VMU_WAITING_FOR_DATA_REQUEST, "STATUS_ABORTED 100", true, true, {}},
        {VMU_SENDING_DATA, "STATUS_ABORTED 100", true, true, {}},
        {VMU_VALIDATION_BACKOFF, "STATUS_ABORTED 100", true, true, {}},
        {VMU_VALIDATING, "STATUS_ABORTED 100", true, true, {}},
        {VMU_TRANSFER_COMPLETE, "STATUS_ABORTED 100", true, false, {}},
        {VMU_RESUMING, "STATUS_ABORTED 100", true, true, {}},
        {VMU_WAITING_FOR_COMMIT, "STATUS_ABORTED 100", true, true, {}},
        {VMU_COMMITTING, "STATUS_ABORTED 100", true, true, {}},
        // The link is down while the device restarts: the abort does nothing and the run
        // goes on to its end.
        {VMU_WAITING_FOR_RECONNECT, "STATUS_COMPLETE 100", false, false, {}},
        // Idle after an error indication, the link being dropped: nothing more to do.
        {VMU_IDLE, "STATUS_CANCELLED 100", false, false, errorDuringTransfer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        VmUpgradeDevice::Settings settings;
        settings.validationRounds = 2;
        if (c.fault) c.fault(settings.faults);
        AddDevice(settings);
        // RunToState runs until the engine is in the case's state, so the abort lands exactly
        // there.
        RunToState(c.state);
        driver->Abort();
        const uint64_t limit = loop.Now() + 60000;
        // The predicate itself stops after 60 s of virtual time, so the result is ignored and the
        // outcome is checked below.
        RunFor([&] { return driver->outcome || loop.Now() > limit; });
        EXPECT_EQ(Outcome(), c.outcome);
        EXPECT_EQ(Logged("LOG_STATUS Aborting OTA..."), c.linkUp);
        EXPECT_EQ(Logged("LOG_STATUS Received Abort CFM."), c.abortConfirmed);
        // Timers armed before the abort expire unarmed and say nothing.
        loop.AdvanceBy(5000);
        EXPECT_THAT(posted,
                    Not(Contains(testing::HasSubstr("Unexpected TALU VM Upgrade timeout"))));
    }
}

TEST_F(VmUpgradeSimTest, TheLinkLostDuringTheTransferFailsTheRun) {
    VmUpgradeDevice::Settings settings;
    // The device drops the link once 240 bytes have been sent, so it holds exactly the first 240
    // and the outcome carries value 0.
    settings.faults.dropLink = {{At(VmUpgradeStep::Data, 240)}, 0x08};
    AddDevice(settings);
    Run();
    EXPECT_EQ(Outcome(), "STATUS_FAILED 0");
    EXPECT_EQ(device->Received(), Range(0, 240));
}

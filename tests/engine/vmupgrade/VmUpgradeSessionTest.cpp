// The VM upgrade session around the transfer: connect and registration, sync, start with the
// battery check, commit and completion, error indications, unsupported and misplaced
// messages, abort, the engine timer and the link's state.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VmUpgradeFixture.h"

using namespace mirelo;
using namespace mirelo::test;
using ::testing::IsEmpty;

namespace {

// The host calls by which the engine drops the link: a cancel, then a disconnect of connection 7,
// the fixture's kConnection.
const Strings kDisconnect{"VornikBleHostCancel()", "VornikBleHostDisconnect(7)"};

}  // namespace

TEST_F(VmUpgradeTest, AFailedConnectOrRegistrationLeavesTheEngineIdleWithTheLinkUp) {
    const struct {
        int32_t state;
        uint16_t command;
        const char* text;
    } cases[] = {
        {VMU_CONNECTING, TALU_CMD_VM_UPGRADE_CONNECT,
         "LOG_ERROR TALU VMU Connect failed with status code 0x03\n"},
        {VMU_REGISTERING, TALU_CMD_REGISTER_NOTIFICATION,
         "LOG_ERROR TALU Register Notification failed with status code 0x03\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // DriveTo stops with the acknowledgement of the case's command still outstanding.
        DriveTo(c.state);
        // A non-zero status, here 0x03, ends the run at once: the failure is logged, the engine
        // returns to VMU_IDLE and the link stays up.
        Ack(c.command, 0x03);
        EXPECT_EQ(TakePosted(), Strings{c.text});
        EXPECT_EQ(engine->State(), VMU_IDLE);
        // Further acknowledgements are ignored without a word; abort only logs.
        Ack(c.command, 0);
        engine->Abort();
        EXPECT_THAT(TakeCalls(), IsEmpty());
        EXPECT_EQ(TakePosted(), Strings{"LOG_STATUS Aborting OTA..."});
        EXPECT_EQ(ble.State(), ConnectionState::Connected);

        // Only when the link drops does the idle engine report the run, as cancelled with value
        // 100.
        LinkDown();
        EXPECT_EQ(TakePosted(), Strings{"EV_UPGRADE_STATUS STATUS_CANCELLED 100"});
    }
}

TEST_F(VmUpgradeTest, ASyncConfirmationThatDoesNotFitLeavesTheEngineSyncing) {
    Open();
    const struct {
        Bytes payload;
        Strings posted;
        const char* ack;
    } cases[] = {
        {{0, 0x12, 0x34, 0x56, 0x78}, {"LOG_ERROR Unexpected Sync CFM Response length: 5"}, "05"},
        {{0, 0x12, 0x34, 0x56, 0x78, 2},
         {"LOG_STATUS TALU Sync CFM Response RP: 0 PID: 0x12345678 Version: 2",
          "LOG_ERROR TALU Sync CFM Protocol version 2 not supported."},
         "05"},
        {{0, 0x12, 0x34, 0x56, 0x79, 3},
         {"LOG_STATUS TALU Sync CFM Response RP: 0 PID: 0x12345679 Version: 3",
          "LOG_ERROR TALU Sync CFM PID 0x12345679 does not match Sync Req PID: 12345678"},
         "05"},
        // An unsupported resume point is acknowledged and the start request goes out.
        {{2, 0x12, 0x34, 0x56, 0x78, 3},
         {"LOG_STATUS TALU Sync CFM Response RP: 2 PID: 0x12345678 Version: 3",
          "LOG_STATUS Sending Upgrade Start REQ", "LOG_ERROR Unsupported resume point: 2"},
         "00"},
    };
    // All cases share one run, since none of them moves the engine out of VMU_SYNCING.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.posted.back());
        // The payload is a resume point, a four-byte sync id and a protocol version; a five-byte
        // payload fails the length check before anything is logged, so only the length error
        // appears.
        Send(UPGRADE_SYNC_CFM, c.payload);
        EXPECT_EQ(TakePosted(), c.posted);
        Strings packets{std::string("00 0a 86 42 ") + c.ack};
        // Each refusal is acknowledged with 05, while resume point 2 is acknowledged with 00 and
        // followed by the start request, yet the state stays VMU_SYNCING.
        if (c.payload[0] == 2) packets.push_back("00 0a 06 42 01 00 00");
        EXPECT_EQ(TakePackets(), packets);
        EXPECT_EQ(engine->State(), VMU_SYNCING);
    }
    // The start confirmation that follows is then answered as unexpected.
    StartCfm(0, 3300);
    // The state never became VMU_STARTING, so the start confirmation is out of place and gets 06.
    EXPECT_EQ(TakePackets(), Strings{"00 0a 86 42 06"});
}

TEST_F(VmUpgradeTest, StartConfirmationChecksStatusAndBatteryAgainstTheMinimum) {
    const struct {
        int32_t minimum;
        uint8_t status;
        uint16_t battery;
        const char* refusal;  // nullptr: the transfer starts
    } cases[] = {
        {3000, 0, 2999, "LOG_ERROR Start CFM: Battery level too low. (2999mV, < 3000mV)"},
        {3000, 0, 3000, nullptr},
        {0, 0, 0, nullptr},
        {-1, 0, 65535, "LOG_ERROR Start CFM: Battery level too low. (65535mV, < -1mV)"},
        {0, 29, 3300, "LOG_ERROR Start CFM: APP NOT READY"},
        {0, 0x21, 3300, "LOG_ERROR Start CFM: ERROR_BATTERY_LOW(error 33)"},
        {0, 2, 3300, "LOG_ERROR Start CFM: UNKNOWN(error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.minimum << " " << int{c.status} << " " << c.battery);
        // Each case opens a fresh run with its own minimum battery level in millivolts.
        Open(c.minimum);
        SyncCfm();
        // A good sync confirmation is acknowledged with 00 and answered with the start request,
        // which moves the engine to VMU_STARTING.
        EXPECT_EQ(TakePackets(), (Strings{"00 0a 86 42 00", "00 0a 06 42 01 00 00"}));
        EXPECT_EQ(engine->State(), VMU_STARTING);
        TakePosted();

        // A battery equal to the minimum passes (3000 against 3000) and one below fails (2999).
        // Status 29 has its own text, while other non-zero statuses are named through the
        // error-name table with the decimal code, for example 0x21 becomes ERROR_BATTERY_LOW(error
        // 33).
        StartCfm(c.status, c.battery);
        const std::string first =
            "LOG_STATUS TALU Start CFM Response Status: " + std::to_string(c.status) +
            " Battery level: " + std::to_string(c.battery);
        if (!c.refusal) {
            EXPECT_EQ(TakePosted(), (Strings{first, "LOG_STATUS Sending Upgrade Start Data REQ"}));
            // On success, the confirmation is acknowledged with 00 and the start-data request
            // follows as an upgrade message with no payload.
            EXPECT_EQ(TakeCalls(), (Strings{"write 00 0a 86 42 00", "write 00 0a 06 42 15 00 00"}));
            EXPECT_EQ(engine->State(), VMU_WAITING_FOR_DATA_REQUEST);
            // A link drop while waiting for the first data request fails the run with value 0.
            LinkDown();
            EXPECT_EQ(TakePosted(), Strings{"EV_UPGRADE_STATUS STATUS_FAILED 0"});
            continue;
        }
        EXPECT_EQ(TakePosted(), (Strings{first, c.refusal}));
        Strings calls{"write 00 0a 86 42 00"};
        calls.insert(calls.end(), kDisconnect.begin(), kDisconnect.end());
        // A refusal is still acknowledged with 00, and then the engine drops the link itself; the
        // engine is already idle, so the link going down reports a cancelled run.
        EXPECT_EQ(TakeCalls(), calls);
        EXPECT_EQ(engine->State(), VMU_IDLE);
        LinkDown();
        EXPECT_EQ(TakePosted(), Strings{"EV_UPGRADE_STATUS STATUS_CANCELLED 100"});
    }
}

TEST_F(VmUpgradeTest, AfterTheRestartTheStartConfirmationLeadsToCommitWithoutABatteryTest) {
    const struct {
        uint8_t status;
        const char* posted;
        Strings calls;
        int32_t state;
    } cases[] = {
        {29, "LOG_ERROR Start CFM: APP NOT READY", {"write 00 0a 86 42 00"}, VMU_RESUMING},
        {0x13,
         "LOG_ERROR Start CFM: ERROR_WRONG_VARIANT(error 19)",
         {"write 00 0a 86 42 00"},
         VMU_RESUMING},
        {0,
         "LOG_STATUS Sending Upgrade In Progress Res (abort = false)",
         {"write 00 0a 86 42 00", "write 00 0a 06 42 0e 00 01 00"},
         VMU_WAITING_FOR_COMMIT},
    };
    // DriveTo reaches VMU_RESUMING by reconnecting and syncing with resume point
    // VMU_RESUME_AFTER_TRANSFER.
    DriveTo(VMU_RESUMING);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.posted);
        // The cases share one run; both refusals leave the engine in VMU_RESUMING, so the success
        // case still applies.
        StartCfm(c.status, 0);  // a battery far below any minimum is not looked at
        EXPECT_EQ(TakePosted(), (Strings{"LOG_STATUS TALU Start CFM Response Status: " +
                                             std::to_string(c.status) + " Battery level: 0",
                                         c.posted}));
        // Unlike the first start, a refusal here is only acknowledged and the link stays up.
        // Success sends the in-progress response with the one-byte payload 00, logged as abort =
        // false, and waits for the commit.
        EXPECT_EQ(TakeCalls(), c.calls);
        EXPECT_EQ(engine->State(), c.state);
    }
}

TEST_F(VmUpgradeTest, MessagesInTheWrongStateOrWithWrongLengthsAreRefused) {
    const struct {
        int32_t state;
        uint8_t opcode;
        Bytes payload;
        const char* posted;
        const char* ack;
    } cases[] = {
        {VMU_WAITING_FOR_DATA_REQUEST,
         UPGRADE_SYNC_CFM,
         {0, 0x12, 0x34, 0x56, 0x78, 3},
         "LOG_ERROR Unexpected Sync CFM Response in state 6",
         "06"},
        {VMU_SYNCING,
         UPGRADE_START_CFM,
         {0, 0x0C},
         "LOG_ERROR Unexpected Start CFM Response length: 2",
         "05"},
        {VMU_SYNCING,
         UPGRADE_DATA_BYTES_REQ,
         {0, 0, 0, 0, 0, 0, 0, 0},
         "LOG_ERROR Unexpected Data Request in state 4",
         "06"},
        {VMU_WAITING_FOR_DATA_REQUEST,
         UPGRADE_DATA_BYTES_REQ,
         {0, 0, 0, 0},
         "LOG_ERROR Unexpected Data Request length: 4",
         "05"},
        {VMU_WAITING_FOR_DATA_REQUEST,
         UPGRADE_IS_VALIDATION_DONE_CFM,
         {0, 1},
         "LOG_ERROR Unexpected Is Validation Done CFM Response in state 6",
         "06"},
        {VMU_VALIDATING,
         UPGRADE_IS_VALIDATION_DONE_CFM,
         {0, 1, 2},
         "LOG_ERROR Unexpected Is Validation Done CFM Response length: 3",
         "05"},
        {VMU_WAITING_FOR_DATA_REQUEST,
         UPGRADE_TRANSFER_COMPLETE_IND,
         {},
         "LOG_STATUS Unexpected Transfer Complete IND in state 6",
         "06"},
        {VMU_WAITING_FOR_DATA_REQUEST,
         UPGRADE_COMMIT_REQ,
         {},
         "LOG_ERROR Unexpected Commit REQ in state 6",
         "06"},
        {VMU_WAITING_FOR_COMMIT,
         UPGRADE_COMPLETE_IND,
         {},
         "LOG_ERROR Unexpected Complete IND in state 15",
         "06"},
        {VMU_WAITING_FOR_DATA_REQUEST,
         UPGRADE_ERROR_WARN_IND,
         {0, 0x21, 0},
         "LOG_ERROR Unexpected ErrorWarn IND length: 3",
         "05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.posted);
        // Each case drives a fresh run to its state. A message out of its state is answered 06 and
        // one of the wrong length 05, and neither changes the state.
        DriveTo(c.state);
        // The Start CFM case runs in state 4, where a well-formed Start CFM gets 06, yet its
        // two-byte payload gets 05, so that length is checked before the state.
        Send(c.opcode, c.payload);
        EXPECT_EQ(TakePosted(), Strings{c.posted});
        EXPECT_EQ(TakeCalls(), Strings{std::string("write 00 0a 86 42 ") + c.ack});
        EXPECT_EQ(engine->State(), c.state);
    }
}

TEST_F(VmUpgradeTest, UnsupportedMessagesAreLoggedAndAcknowledgedWith1) {
    const std::pair<uint8_t, const char*> cases[] = {
        {UPGRADE_SUSPEND_IND, "Suspend IND not supported."},
        {UPGRADE_RESUME_IND, "Resume IND not supported."},
        {UPGRADE_PROGRESS_CFM, "Progress CFM not supported."},
        {UPGRADE_IN_PROGRESS_IND, "InProgress IND not supported."},
        {UPGRADE_VERSION_CFM, "Version CFM not supported."},
        {UPGRADE_VARIANT_CFM, "Variant CFM not supported."},
    };
    DriveTo(VMU_SENDING_DATA);
    for (const auto& [opcode, text] : cases) {
        SCOPED_TRACE(text);
        // Unsupported messages are answered with status 01 whatever their payload, here three
        // arbitrary bytes, and the transfer under way carries on.
        Send(opcode, {1, 2, 3});
        EXPECT_EQ(TakePosted(), Strings{std::string("LOG_ERROR ") + text});
        EXPECT_EQ(TakePackets(), Strings{"00 0a 86 42 01"});
        EXPECT_EQ(engine->State(), VMU_SENDING_DATA);
    }
}

TEST_F(VmUpgradeTest, AnErrorIndicationWithCode0IsOnlyLoggedAnyOtherEndsTheRun) {
    DriveTo(VMU_SENDING_DATA);
    // The code is two bytes, high byte first; code 0 is logged as SUCCESS and acknowledged, and
    // the transfer keeps running.
    Send(UPGRADE_ERROR_WARN_IND, {0x00, 0x00});
    EXPECT_EQ(TakePosted(), Strings{"LOG_STATUS TALU ErrorWarn IND: SUCCESS(code: 0) in State: 7"});
    EXPECT_EQ(TakeCalls(), Strings{"write 00 0a 86 42 00"});
    EXPECT_EQ(engine->State(), VMU_SENDING_DATA);

    const std::pair<uint16_t, const char*> cases[] = {
        {0x0021, "LOG_STATUS TALU ErrorWarn IND: ERROR_BATTERY_LOW(code: 33) in State: 7"},
        {0x0081, "LOG_STATUS TALU ErrorWarn IND: WARN_SYNC_ID_IS_DIFFERENT(code: 129) in State: 7"},
        {0x1234, "LOG_STATUS TALU ErrorWarn IND: UNKNOWN(code: 4660) in State: 7"},
    };
    for (const auto& [code, text] : cases) {
        SCOPED_TRACE(text);
        DriveTo(VMU_SENDING_DATA);
        // Any other code is acknowledged with 00, after which the engine drops the link and goes
        // idle. This includes a warning such as 0x0081 and a code missing from the name table such
        // as 0x1234 (4660).
        Send(UPGRADE_ERROR_WARN_IND, {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)});
        EXPECT_EQ(TakePosted(), Strings{text});
        Strings calls{"write 00 0a 86 42 00"};
        calls.insert(calls.end(), kDisconnect.begin(), kDisconnect.end());
        EXPECT_EQ(TakeCalls(), calls);
        EXPECT_EQ(engine->State(), VMU_IDLE);
        LinkDown();
        EXPECT_EQ(TakePosted(), Strings{"EV_UPGRADE_STATUS STATUS_CANCELLED 100"});
    }
}

TEST_F(VmUpgradeTest, AbortEndsEachStateAsItMust) {
    // AtOnce: the run ends aborted immediately; ByAbortRequest: an abort request goes to the
    // device and the engine waits; Nothing: the abort is only logged.
    enum Outcome { AtOnce, ByAbortRequest, Nothing };
    const struct {
        int32_t state;
        Outcome outcome;
    } cases[] = {
        {VMU_CONFIGURING_NOTIFICATIONS, AtOnce},
        {VMU_CONNECTING, ByAbortRequest},
        {VMU_REGISTERING, ByAbortRequest},
        {VMU_SYNCING, ByAbortRequest},
        {VMU_STARTING, ByAbortRequest},
        {VMU_WAITING_FOR_DATA_REQUEST, ByAbortRequest},
        {VMU_SENDING_DATA, ByAbortRequest},
        {VMU_VALIDATION_BACKOFF, ByAbortRequest},
        {VMU_VALIDATING, ByAbortRequest},
        {VMU_TRANSFER_COMPLETE, AtOnce},
        {VMU_RESUMING, ByAbortRequest},
        {VMU_WAITING_FOR_COMMIT, ByAbortRequest},
        {VMU_COMMITTING, ByAbortRequest},
        {VMU_DISCONNECTING, Nothing},
        {VMU_ABORTING, Nothing},
        {VMU_ABORT_CONFIRMED, Nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        DriveTo(c.state);
        engine->Abort();
        Strings posted{"LOG_STATUS Aborting OTA..."};
        if (c.outcome == AtOnce) posted.push_back("EV_UPGRADE_STATUS STATUS_ABORTED 100");
        EXPECT_EQ(TakePosted(), posted);
        EXPECT_EQ(TakePackets(),
                  c.outcome == ByAbortRequest ? Strings{"00 0a 06 42 07 00 00"} : Strings{});
        // Configuring notifications and transfer complete end at once, while disconnecting,
        // aborting and abort-confirmed keep their state.
        EXPECT_EQ(engine->State(), c.outcome == AtOnce           ? VMU_IDLE
                                   : c.outcome == ByAbortRequest ? VMU_ABORTING
                                                                 : c.state);
        if (c.outcome != ByAbortRequest) continue;

        // The abort arms the engine timer anew (a timer armed before it no longer counts),
        // to end the run should the device never answer.
        ASSERT_FALSE(armed.empty());
        EXPECT_EQ(armed.back(), VMU_ABORT_TIMEOUT_MS);
        // The device confirms, the VM upgrade connection closes, and the run ends aborted.
        Send(UPGRADE_ABORT_CFM);
        EXPECT_EQ(TakePosted(), Strings{"LOG_STATUS Received Abort CFM."});
        // The abort confirmation is acknowledged with 00 and followed by the VM upgrade disconnect
        // command, a packet with no payload.
        EXPECT_EQ(TakePackets(), (Strings{"00 0a 86 42 00", "00 0a 06 41"}));
        EXPECT_EQ(engine->State(), VMU_ABORT_CONFIRMED);
        // The disconnect acknowledgement ends the run: the engine posts STATUS_ABORTED with value
        // 100 and returns to VMU_IDLE.
        Ack(TALU_CMD_VM_UPGRADE_DISCONNECT, 0);
        EXPECT_EQ(TakePosted(),
                  (Strings{"LOG_ERROR TALU VMU Disconnect ACK with status code 0x00\n",
                           "EV_UPGRADE_STATUS STATUS_ABORTED 100"}));
        EXPECT_EQ(engine->State(), VMU_IDLE);
    }
}

// A device that answers neither the abort request nor, after its confirmation, the VM upgrade
// disconnect: the abort's timer ends the run, and the controller then drops the link.
TEST_F(VmUpgradeTest, AnUnansweredAbortEndsTheRunWhenItsTimerExpires) {
    for (const bool confirmed : {false, true}) {
        SCOPED_TRACE(confirmed);
        DriveTo(VMU_SYNCING);
        engine->Abort();
        // With the confirmation, the engine waits in VMU_ABORT_CONFIRMED for the disconnect
        // acknowledgement; without it, the engine waits in VMU_ABORTING for the confirmation.
        if (confirmed) Send(UPGRADE_ABORT_CFM);
        TakePosted();
        // This is the expiry of the timer armed by the abort, and it ends either wait the same
        // way.
        Fire();
        EXPECT_EQ(TakePosted(), (Strings{"LOG_ERROR No answer to the abort from the device.",
                                         "EV_UPGRADE_STATUS STATUS_ABORTED 100"}));
        EXPECT_EQ(engine->State(), VMU_IDLE);
    }
}

// The device reported the upgrade complete but leaves the closing of the VM upgrade connection
// unanswered: the operator's Abort drops the link, which ends the run.
TEST_F(VmUpgradeTest, AbortWhileTheClosingIsUnansweredDropsTheLink) {
    DriveTo(VMU_DISCONNECTING);
    ASSERT_EQ(ble.State(), ConnectionState::Connected);
    engine->Abort();
    // In this state the abort sends no abort request; instead it asks the connection manager to
    // disconnect.
    EXPECT_EQ(ble.State(), ConnectionState::Disconnecting);
}

TEST_F(VmUpgradeTest, AbortDoesNothingWithoutAConnectedLink) {
    MakeEngine();
    // The engine was never started and has no link, so the abort does not even log.
    engine->Abort();
    EXPECT_THAT(TakePosted(), IsEmpty());

    DriveTo(VMU_WAITING_FOR_RECONNECT);  // the link is down while the device restarts
    engine->Abort();
    EXPECT_THAT(TakePosted(), IsEmpty());
    EXPECT_THAT(TakeCalls(), IsEmpty());
    EXPECT_EQ(engine->State(), VMU_WAITING_FOR_RECONNECT);

    DriveTo(VMU_DISCONNECTED);  // the link is being dropped
    engine->Abort();
    EXPECT_THAT(TakePosted(), IsEmpty());
}

TEST_F(VmUpgradeTest, TimerExpiriesThatAreNotArmedDoNothing) {
    MakeEngine();
    // No timer was armed, so the expiry is ignored.
    Fire();
    EXPECT_THAT(TakePosted(), IsEmpty());

    // In each of these states no timer is pending, so an expiry posts nothing, writes nothing and
    // keeps the state.
    for (int32_t state : {VMU_CONNECTING, VMU_SYNCING, VMU_WAITING_FOR_DATA_REQUEST, VMU_VALIDATING,
                          VMU_TRANSFER_COMPLETE}) {
        SCOPED_TRACE(state);
        DriveTo(state);
        Fire();
        EXPECT_THAT(TakePosted(), IsEmpty());
        EXPECT_THAT(TakeCalls(), IsEmpty());
        EXPECT_EQ(engine->State(), state);
    }

    // Armed, but the state moved on before the expiry: a connect acknowledgement that came
    // before the timer sent the connect command.
    Reset();
    Connect();
    MakeEngine();
    ASSERT_TRUE(engine->Start());
    Settle();
    // The acknowledgement arrives while the timer armed by notification set-up is still pending,
    // and it moves the engine to VMU_REGISTERING, state 3.
    Ack(TALU_CMD_VM_UPGRADE_CONNECT);
    Settle();
    // That timer then expires in a state that does not expect it, and the expiry is logged with
    // the state number.
    Fire();
    EXPECT_EQ(TakePosted(), Strings{"LOG_ERROR Unexpected TALU VM Upgrade timeout at state 3"});
    Fire();
    EXPECT_THAT(TakePosted(), IsEmpty()) << "one expiry per arming";
}

TEST_F(VmUpgradeTest, TheLinkGoingDownEndsTheRunByState) {
    const struct {
        int32_t state;
        const char* posted;
    } cases[] = {
        {VMU_CONFIGURING_NOTIFICATIONS, "EV_UPGRADE_STATUS STATUS_FAILED 0"},
        {VMU_SENDING_DATA, "EV_UPGRADE_STATUS STATUS_FAILED 0"},
        {VMU_WAITING_FOR_COMMIT, "EV_UPGRADE_STATUS STATUS_FAILED 0"},
        {VMU_ABORTING, "EV_UPGRADE_STATUS STATUS_FAILED 0"},
        {VMU_DISCONNECTING, "EV_UPGRADE_STATUS STATUS_COMPLETE 100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // A drop in any state before completion fails the run with value 0, even in the middle of
        // an abort. A drop while disconnecting after the complete indication reports
        // STATUS_COMPLETE with 100.
        DriveTo(c.state);
        LinkDown();
        EXPECT_EQ(TakePosted(), Strings{c.posted});
        EXPECT_EQ(engine->State(), VMU_IDLE);
        // Idle from now on: a further drop reports a cancelled run.
        Connect();
        LinkDown();
        // The engine is idle now, so the second drop reports a cancelled run.
        EXPECT_EQ(TakePosted(), Strings{"EV_UPGRADE_STATUS STATUS_CANCELLED 100"});
    }
}

// The transfer: data requests with their sizes and start offsets in both image kinds, the
// acknowledged data packets with progress, validation with back-off, the restart after the
// transfer and the way to completion.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VmUpgradeFixture.h"

using namespace mirelo;
using namespace mirelo::test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The data packet carrying `bytes` with the last-packet flag.
std::string DataPacket(const Bytes& bytes, bool last) {
    // Only the length byte, the last-packet flag and the payload vary; the leading bytes are
    // compared as literal text.
    std::string text = "00 0a 06 42 04 00 ";
    // Holds " %02x" at its longest: three characters plus the terminator.
    char hex[4];
    // The length byte counts the payload plus the flag byte that follows it. A 12-byte chunk gives
    // 0d, and an empty last packet gives 01.
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(bytes.size() + 1));
    text += hex;
    text += last ? " 01" : " 00";
    for (uint8_t b : bytes) {
        std::snprintf(hex, sizeof hex, " %02x", b);
        text += hex;
    }
    return text;
}

}  // namespace

TEST_F(VmUpgradeTest, AWholeImageRequestIsSentInTwelveByteChunksUpToTheFlaggedLast) {
    ReadyForData();
    DataRequest(0);
    EXPECT_EQ(TakePosted(),
              (Strings{"LOG_STATUS Received Upgrade Data Bytes REQ Num bytes: 0 Start offset: 0",
                       "LOG_STATUS Starting data transfer"}));
    // The request is answered by a short packet first, then by just the first 12-byte chunk; the
    // second chunk waits for its acknowledgement.
    EXPECT_EQ(TakePackets(), (Strings{"00 0a 86 42 00", DataPacket(Range(0, 12), false)}));
    EXPECT_EQ(engine->State(), VMU_SENDING_DATA);

    // Each acknowledged packet is logged with the progress and posted as a whole percentage.
    Ack(TALU_CMD_VM_UPGRADE_CONTROL);
    // One acknowledged chunk of 12 out of 200 bytes is 12 / 200 = 6.00 %, posted truncated to the
    // whole number 6.
    EXPECT_EQ(TakePosted(), (Strings{"LOG_STATUS Data Transfer progress: 6.00%",
                                     "EV_UPGRADE_STATUS STATUS_PROGRESS 6"}));
    EXPECT_EQ(TakePackets(), Strings{DataPacket(Range(12, 12), false)});

    // The two 12-byte chunks were already taken by TakePackets, so AcknowledgeData returns only
    // the later payloads. Joining them checks that every byte went out exactly once and in order.
    Bytes sent = Range(0, 24);
    const Bytes rest = AcknowledgeData();
    sent.insert(sent.end(), rest.begin(), rest.end());
    EXPECT_EQ(sent, Range(0, 200));
    EXPECT_EQ(engine->State(), VMU_VALIDATING);
    const Strings posted = TakePosted();
    // Guards the end() - 3 below, which would step before begin() on a shorter list.
    ASSERT_GE(posted.size(), 3u);
    EXPECT_THAT(Strings(posted.end() - 3, posted.end()),
                ElementsAre("LOG_STATUS Data Transfer progress: 100.00%",
                            "EV_UPGRADE_STATUS STATUS_PROGRESS 100",
                            "LOG_STATUS Sending Is_Validation_Done request"));
}

TEST_F(VmUpgradeTest, TheLastPacketCarriesTheFlagAndTheValidationRequestFollowsItsAck) {
    // 24 bytes are exactly two chunks, so the second chunk itself carries the flag and no empty
    // trailer follows.
    UseImage(Counting(24));
    ReadyForData();
    DataRequest(0);
    Ack(TALU_CMD_VM_UPGRADE_CONTROL);
    EXPECT_EQ(TakePackets(), (Strings{"00 0a 86 42 00", DataPacket(Range(0, 12), false),
                                      DataPacket(Range(12, 12), true)}));
    Ack(TALU_CMD_VM_UPGRADE_CONTROL);
    // The validation request is sent only after the flagged last packet has been acknowledged, not
    // together with it.
    EXPECT_EQ(TakePackets(), Strings{"00 0a 06 42 16 00 00"});
    EXPECT_EQ(engine->State(), VMU_VALIDATING);
}

TEST_F(VmUpgradeTest, APartialRequestIsFulfilledAndTheEngineWaitsForTheNext) {
    ReadyForData();
    // A count of 30 is met by chunks of 12, 12 and 6; the engine stops there rather than reading
    // on to the end of the image.
    DataRequest(30);
    EXPECT_EQ(AcknowledgeData(), Range(0, 30));
    EXPECT_EQ(engine->State(), VMU_WAITING_FOR_DATA_REQUEST);
    const Strings posted = TakePosted();
    EXPECT_EQ(posted.back(),
              "LOG_STATUS Partial data request fulfilled, waiting for next data request.");

    // The packets carried 12, 12 and 6 bytes; the next request goes on from byte 30.
    DataRequest(30);
    EXPECT_EQ(TakePackets(), (Strings{"00 0a 86 42 00", DataPacket(Range(30, 12), false)}));
    // The second request continues at byte 30. Its first 12 bytes went out above, so the rest is
    // 18 bytes, from 42 to 60.
    EXPECT_EQ(AcknowledgeData(), Range(42, 18));
}

TEST_F(VmUpgradeTest, AStartOffsetSkipsBytesFromWhereThePreviousDataEndedInBothImageKinds) {
    // Counting(200) and Xuv(100) both yield bytes 0 to 199 here, so one set of expected ranges
    // serves both image kinds.
    const struct {
        const char* what;
        std::string content;
        const char* name;
    } images[] = {
        {"raw", Counting(200), "image.bin"},
        {"XUV", Xuv(100), "image.xuv"},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.what);
        UseImage(image.content, image.name);
        ReadyForData();
        DataRequest(48);
        EXPECT_EQ(AcknowledgeData(), Range(0, 48));
        DataRequest(12, 100);  // the next read starts at byte 148
        EXPECT_EQ(AcknowledgeData(), Range(148, 12));
        DataRequest(5, 3);  // an odd position: 163 is the low byte of a word in XUV
        EXPECT_EQ(AcknowledgeData(), Range(163, 5));
        // The start offset counts from where the previous data ended: 168 + 1 = 169. A count of 0
        // then means up to the end, 200 - 169 = 31 bytes, and the last packet leads on to
        // validation.
        DataRequest(0, 1);
        EXPECT_EQ(AcknowledgeData(), Range(169, 31));
        EXPECT_EQ(engine->State(), VMU_VALIDATING);
    }
}

TEST_F(VmUpgradeTest, AStartOffsetBeyondTheEndIsRefusedAndOneAtTheEndSendsTheLastPacket) {
    const struct {
        const char* what;
        std::string content;
        const char* name;
    } images[] = {
        {"raw", Counting(200), "image.bin"},
        {"XUV", Xuv(100), "image.xuv"},
    };
    for (const auto& image : images) {
        SCOPED_TRACE(image.what);
        UseImage(image.content, image.name);
        ReadyForData();
        DataRequest(48);
        AcknowledgeData();
        TakePosted();

        DataRequest(12, 153);  // 48 + 153 = 201: past the 200 bytes
        EXPECT_EQ(
            TakePosted(),
            (Strings{"LOG_STATUS Received Upgrade Data Bytes REQ Num bytes: 12 Start offset: 153",
                     "LOG_ERROR TALU Data Request Start offset: 153 is beyond EOF"}));
        // A refused request gets only the short answer packet and no data. The engine stays
        // waiting, so a later valid request still works, as the next step shows.
        EXPECT_EQ(TakePackets(), Strings{"00 0a 86 42 05"});
        EXPECT_EQ(engine->State(), VMU_WAITING_FOR_DATA_REQUEST);

        DataRequest(12, 152);  // exactly at the end: nothing is left to send
        // 48 + 152 = 200 is exactly the end, so the last packet carries no payload: only the flag,
        // with length byte 01.
        EXPECT_EQ(TakePackets(), (Strings{"00 0a 86 42 00", DataPacket({}, true)}));
        Ack(TALU_CMD_VM_UPGRADE_CONTROL);
        EXPECT_EQ(TakePackets(), Strings{"00 0a 06 42 16 00 00"});
        EXPECT_EQ(engine->State(), VMU_VALIDATING);
    }
}

TEST_F(VmUpgradeTest, AnUnreadableImageEndsTheRunByAbortInsteadOfSendingEmptyPackets) {
    // A damaged working copy: its last record lost its value, so the image claims 100 words
    // and yields 10.
    const std::string damaged = Xuv(10) + "@000063\n";
    UseImage(damaged, "damaged.xuv");
    ReadyForData();
    DataRequest(0);
    Ack(TALU_CMD_VM_UPGRADE_CONTROL);
    // Only 20 bytes are readable, so the second packet holds 8 bytes instead of 12; the transfer
    // has not yet noticed the loss.
    EXPECT_EQ(TakePackets(), (Strings{"00 0a 86 42 00", DataPacket(Range(0, 12), false),
                                      DataPacket(Range(12, 8), false)}));
    TakePosted();
    Ack(TALU_CMD_VM_UPGRADE_CONTROL);
    // When the next read fails, the engine sends this packet and moves to aborting rather than
    // sending an empty or flagged data packet.
    EXPECT_EQ(TakePackets(), Strings{"00 0a 06 42 07 00 00"});
    EXPECT_EQ(TakePosted(), (Strings{"LOG_STATUS Data Transfer progress: 9.09%",
                                     "EV_UPGRADE_STATUS STATUS_PROGRESS 9",
                                     "LOG_ERROR Image read failed at offset 20"}));
    EXPECT_EQ(engine->State(), VMU_ABORTING);
    // The abort confirmation and the disconnect acknowledgement end the run with the aborted
    // status.
    Send(UPGRADE_ABORT_CFM);
    Ack(TALU_CMD_VM_UPGRADE_DISCONNECT);
    EXPECT_EQ(TakePosted().back(), "EV_UPGRADE_STATUS STATUS_ABORTED 100");

    // The same when a start offset points into what was lost.
    UseImage(damaged, "damaged.xuv");
    ReadyForData();
    // 0 + 20 lands right where the readable data ends, so the failure comes before any data packet
    // is sent.
    DataRequest(12, 20);
    EXPECT_EQ(TakePackets(), (Strings{"00 0a 86 42 00", "00 0a 06 42 07 00 00"}));
    EXPECT_EQ(TakePosted().back(), "LOG_ERROR Image read failed at offset 20");
    EXPECT_EQ(engine->State(), VMU_ABORTING);
}

TEST_F(VmUpgradeTest, ADataPacketRefusedByTheDeviceStopsTheTransfer) {
    ReadyForData();
    DataRequest(0);
    Settle();
    // A data packet acknowledged with the non-zero status 0x05 leaves everything as it is: no host
    // calls, no posts and no change of state.
    Ack(TALU_CMD_VM_UPGRADE_CONTROL, 0x05);
    EXPECT_THAT(TakeCalls(), IsEmpty());
    EXPECT_THAT(TakePosted(), IsEmpty());
    EXPECT_EQ(engine->State(), VMU_SENDING_DATA);
}

TEST_F(VmUpgradeTest, ValidationIsAskedAgainAfterEachBackOffUntilTheTransferIsComplete) {
    DriveTo(VMU_VALIDATING);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The two bytes 0x01 0xF4 are read as 500. Both the posted text and the armed timer show
        // that value.
        Send(UPGRADE_IS_VALIDATION_DONE_CFM, {0x01, 0xF4});
        EXPECT_EQ(TakePosted(),
                  Strings{"LOG_STATUS TALU Is Validation Done CFM Response Backoff time: 500ms"});
        EXPECT_EQ(TakePackets(), Strings{"00 0a 86 42 00"});
        EXPECT_EQ(armed, std::vector<uint32_t>{500});
        EXPECT_EQ(engine->State(), VMU_VALIDATION_BACKOFF);
        // Cleared so that each round checks only the timer armed in that round.
        armed.clear();

        // Firing the back-off timer re-sends the same validation request and returns to
        // validating.
        Fire();
        EXPECT_EQ(TakePackets(), Strings{"00 0a 06 42 16 00 00"});
        EXPECT_EQ(TakePosted(), Strings{"LOG_STATUS Sending Is Validation Done Request"});
        EXPECT_EQ(engine->State(), VMU_VALIDATING);
    }
    Send(UPGRADE_TRANSFER_COMPLETE_IND);
    EXPECT_EQ(TakePosted(),
              (Strings{"LOG_STATUS Received Upgrade Transfer Complete IND",
                       "LOG_STATUS Sending TALU Transfer Complete Res (Continue = TRUE)"}));
    EXPECT_EQ(TakePackets(), (Strings{"00 0a 86 42 00", "00 0a 06 42 0c 00 01 00"}));
    EXPECT_EQ(engine->State(), VMU_TRANSFER_COMPLETE);

    Ack(TALU_CMD_VM_UPGRADE_CONTROL);
    EXPECT_EQ(TakePosted(),
              Strings{"LOG_STATUS Transfer complete res ACK'd, disconnect in 2000ms"});
    // Acknowledging the continue response arms a 2000 ms timer; the later tests fire it with and
    // without a link drop.
    EXPECT_EQ(armed, std::vector<uint32_t>{2000});
}

TEST_F(VmUpgradeTest, TheDeviceRestartsReconnectsAndCommits) {
    DriveTo(VMU_TRANSFER_COMPLETE);
    Ack(TALU_CMD_VM_UPGRADE_CONTROL);
    Settle();

    // The device restarts: the engine reconnects to it at once.
    LinkDown();
    EXPECT_EQ(engine->State(), VMU_WAITING_FOR_RECONNECT);
    EXPECT_EQ(TakeCalls(),
              (Strings{"VornikBleHostChangeSecurityLevel(0)", "VornikBleHostStopDeviceSearch()",
                       "VornikBleHostSetConnectionParams(65535, 65535, 24, 24, 0, 500)",
                       "VornikBleHostConnect(00:02:5b:00:a5:a5)"}));
    EXPECT_EQ(TakePosted(), Strings{"LOG_STATUS Device connecting..."});
    Fire();  // the timer armed before the restart no longer counts
    EXPECT_THAT(TakePosted(), IsEmpty());

    LinkUp();
    EXPECT_EQ(engine->State(), VMU_CONNECTING);
    EXPECT_THAT(TakePosted(), testing::Contains("LOG_STATUS Device has reconnected after reboot"));
    Fire();
    Ack(TALU_CMD_VM_UPGRADE_CONNECT);
    Ack(TALU_CMD_REGISTER_NOTIFICATION);
    Settle();

    // With this resume point the engine skips the data transfer and goes straight to resuming.
    SyncCfm(VMU_RESUME_AFTER_TRANSFER);
    EXPECT_EQ(TakePosted(),
              (Strings{"LOG_STATUS TALU Sync CFM Response RP: 3 PID: 0x12345678 Version: 3",
                       "LOG_STATUS Sending Upgrade Start REQ",
                       "LOG_STATUS Resuming upgrade assuming data has been transferred."}));
    EXPECT_EQ(engine->State(), VMU_RESUMING);
    StartCfm(0, 3300);
    Send(UPGRADE_COMMIT_REQ);
    EXPECT_EQ(engine->State(), VMU_COMMITTING);
    Settle();

    Send(UPGRADE_COMPLETE_IND);
    EXPECT_EQ(TakePackets(), (Strings{"00 0a 86 42 00", "00 0a 06 41"}));
    Ack(TALU_CMD_VM_UPGRADE_DISCONNECT);
    EXPECT_EQ(TakeCalls(), (Strings{"VornikBleHostCancel()", "VornikBleHostDisconnect(7)"}));
    EXPECT_EQ(engine->State(), VMU_DISCONNECTED);
    // The completion status is posted only once the link has actually gone down, and the engine
    // returns to idle.
    LinkDown();
    EXPECT_EQ(TakePosted(), (Strings{"LOG_STATUS Received Upgrade Complete IND",
                                     "LOG_STATUS Send TALU VM Upgrade Disconnect",
                                     "LOG_STATUS TALU VMU Disconnected. Status code 0x00\n",
                                     "EV_UPGRADE_STATUS STATUS_COMPLETE 100"}));
    EXPECT_EQ(engine->State(), VMU_IDLE);
}

// A host started again after a suspend knows no device: the reconnection cannot start, and
// waiting for it would keep the run for ever.
TEST_F(VmUpgradeTest, AReconnectionTheHostRefusesFailsTheRun) {
    DriveTo(VMU_TRANSFER_COMPLETE);
    Ack(TALU_CMD_VM_UPGRADE_CONTROL);
    Settle();
    TakePosted();
    // Makes the host's connect call return 0, which the engine treats as a refused reconnection.
    host.Answer("VornikBleHostConnect", 0);
    LinkDown();
    EXPECT_EQ(TakePosted(),
              (Strings{"LOG_STATUS Device connecting...",
                       "LOG_ERROR Could not reconnect to the device after its reboot.",
                       "EV_UPGRADE_STATUS STATUS_FAILED 0"}));
    // The run fails at once instead of waiting in the reconnect state.
    EXPECT_EQ(engine->State(), VMU_IDLE);
}

TEST_F(VmUpgradeTest, ADeviceThatKeepsTheLinkAfterTheTransferContinuesOnIt) {
    DriveTo(VMU_TRANSFER_COMPLETE);
    Ack(TALU_CMD_VM_UPGRADE_CONTROL);
    Settle();
    // Fires the 2000 ms timer while the link is still up, so the engine reconnects on the same
    // link.
    Fire();
    EXPECT_EQ(TakePosted(),
              (Strings{"LOG_STATUS Device did not disconnect, assuming it can continue.",
                       "LOG_STATUS Sending VM Upgrade Connect command"}));
    EXPECT_EQ(TakePackets(), Strings{"00 0a 06 40"});
    EXPECT_EQ(engine->State(), VMU_CONNECTING);
    Ack(TALU_CMD_VM_UPGRADE_CONNECT);
    Ack(TALU_CMD_REGISTER_NOTIFICATION);
    EXPECT_EQ(engine->State(), VMU_SYNCING);

    // While the link is being dropped the expiry does nothing; the drop then reconnects.
    DriveTo(VMU_TRANSFER_COMPLETE);
    Ack(TALU_CMD_VM_UPGRADE_CONTROL);
    // With the link marked as disconnecting, the expiry at the next step is ignored and the state
    // stays at transfer complete.
    ble.SetState(ConnectionState::Disconnecting);
    Settle();
    Fire();
    EXPECT_THAT(TakePosted(), IsEmpty());
    EXPECT_EQ(engine->State(), VMU_TRANSFER_COMPLETE);
    // The drop that follows then takes the normal reconnect path.
    LinkDown();
    EXPECT_EQ(engine->State(), VMU_WAITING_FOR_RECONNECT);
}

TEST_F(VmUpgradeTest, AFailedDisconnectAcknowledgementLeavesTheEngineIdle) {
    DriveTo(VMU_DISCONNECTING);
    // A non-zero status of 0x02 moves the engine to idle without any host call.
    Ack(TALU_CMD_VM_UPGRADE_DISCONNECT, 0x02);
    EXPECT_EQ(TakePosted(),
              Strings{"LOG_ERROR TALU VMU Disconnect failed with status code 0x02\n"});
    EXPECT_THAT(TakeCalls(), IsEmpty());
    EXPECT_EQ(engine->State(), VMU_IDLE);
    LinkDown();
    // The cancelled status is posted only when the link finally goes down.
    EXPECT_EQ(TakePosted(), Strings{"EV_UPGRADE_STATUS STATUS_CANCELLED 100"});
}

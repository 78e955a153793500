// The vendor command channel: the TALU service, notification set-up, the exact packets, and
// the checks and routing of every packet received.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VmUpgradeFixture.h"

using namespace mirelo;
using namespace mirelo::test;
using ::testing::IsEmpty;

TEST_F(VmUpgradeTest, NotificationSetUpWritesEveryCccdInMapOrderOneAtATime) {
    // With automatic confirmation off, each CCCD write stays pending until the test calls Confirm,
    // so it can see that the next write waits for the previous one.
    confirmConfigWrites = false;
    Connect();
    MakeEngine();
    ASSERT_TRUE(engine->Start());
    // The map is walked greatest UUID first: the third characteristic, then the response.
    EXPECT_EQ(TakeCalls(), Strings{"config 25 24 1"});
    EXPECT_EQ(TakePosted(), Strings{"LOG_STATUS Configuring device notifications..."});
    EXPECT_EQ(engine->State(), VMU_CONFIGURING_NOTIFICATIONS);

    // Neither the confirmation of a packet write nor a failed confirmation moves set-up on.
    Confirm(kCommand);
    // A confirmation with status 0x03 counts as failed and, like the command write's confirmation,
    // leaves the pending CCCD write unfinished.
    Confirm(kStatusCccd, 0x03);
    EXPECT_THAT(TakeCalls(), IsEmpty());
    EXPECT_EQ(engine->State(), VMU_CONFIGURING_NOTIFICATIONS);

    // With the status CCCD confirmed, the response characteristic's CCCD is written next; no
    // engine timer is armed until the last CCCD is confirmed.
    Confirm(kStatusCccd);
    EXPECT_EQ(TakeCalls(), Strings{"config 22 21 1"});
    EXPECT_THAT(armed, IsEmpty());

    // The last confirmation requests new connection parameters for the device's address, built
    // from nap 0x0002, uap 0x5b and lap 0x00a5a5 as 00:02:5b:00:a5:a5. It then logs completion,
    // moves to VMU_CONNECTING and arms the engine timer once for 2000 ms; the connect command goes
    // out only when that timer fires.
    Confirm(kResponseCccd);
    EXPECT_EQ(TakeCalls(), Strings{"VornikBleHostUpdateConnectionParams(00:02:5b:00:a5:a5, 6, 6, "
                                   "0, 500, 65535, 65535)"});
    EXPECT_EQ(TakePosted(), (Strings{"LOG_STATUS Configuring device notifications...",
                                     "LOG_STATUS Notifications configuration complete."}));
    EXPECT_EQ(engine->State(), VMU_CONNECTING);
    EXPECT_EQ(armed, std::vector<uint32_t>{2000});
}

TEST_F(VmUpgradeTest, StartIsRefusedWithoutLinkServiceOrCccdAndWhileBusy) {
    MakeEngine();
    // The link is not up, so Start refuses before any host call.
    EXPECT_FALSE(engine->Start()) << "not connected";

    // The second case counts on this service having no CCCD left once characteristic 1's
    // descriptors are cleared.
    ServiceRecord withoutCccd = TaluService(false);
    withoutCccd.characteristics[1].descriptors.clear();
    const struct {
        const char* what;
        std::vector<ServiceRecord> services;
        Strings posted;
    } cases[] = {
        {"no TALU service", {}, {}},
        {"no characteristic with a CCCD",
         {withoutCccd},
         {"LOG_ERROR Failed to configure device notifications."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh connection and engine, and Settle drops the connection's own
        // calls and log lines so that only what Start does is compared.
        Connect(c.services);
        MakeEngine();
        Settle();
        EXPECT_FALSE(engine->Start());
        EXPECT_THAT(TakeCalls(), IsEmpty());
        // A missing service makes Start fail silently, while a service without a CCCD logs an
        // error; in both cases the engine stays idle and writes nothing.
        EXPECT_EQ(TakePosted(), c.posted);
        EXPECT_EQ(engine->State(), VMU_IDLE);
        // The listener is removed before the link goes down so that the disconnection is not
        // delivered to an engine the test is done with.
        ble.RemoveListener(*engine);
        LinkDown();
    }

    Connect();
    MakeEngine();
    ASSERT_TRUE(engine->Start());
    Settle();
    // A second Start while the first run is already under way is refused and writes nothing.
    EXPECT_FALSE(engine->Start()) << "already running";
    EXPECT_THAT(TakeCalls(), IsEmpty());
}

TEST_F(VmUpgradeTest, OpeningTheVmUpgradeConnectionSendsTheExactPackets) {
    Connect();
    MakeEngine();
    ASSERT_TRUE(engine->Start());
    Settle();

    // Fire stands for expiry of the timer armed by notification set-up; the expiry sends the
    // connect command, a packet with vendor id 00 0a and no payload.
    Fire();
    EXPECT_EQ(TakePackets(), Strings{"00 0a 06 40"});
    EXPECT_EQ(engine->State(), VMU_CONNECTING);
    // Each acknowledgement with status 0 triggers the next step: registration after the connect,
    // then the sync request after registration.
    Ack(TALU_CMD_VM_UPGRADE_CONNECT);
    EXPECT_EQ(TakePackets(), Strings{"00 0a 40 01 12"});
    Ack(TALU_CMD_REGISTER_NOTIFICATION);
    // In the Message layout, the bytes after the opcode are a two-byte length, 00 04, covering the
    // four sync-id bytes 12 34 56 78; sync confirmations must return this id.
    EXPECT_EQ(TakePackets(), Strings{"00 0a 06 42 13 00 04 12 34 56 78"});
    EXPECT_EQ(engine->State(), VMU_SYNCING);
    EXPECT_EQ(TakePosted(), (Strings{"LOG_STATUS Sending VM Upgrade Connect command",
                                     "LOG_STATUS TALU VMU Connected. Status code 0x00\n",
                                     "LOG_STATUS Sending Register Notification command",
                                     "LOG_STATUS TALU Notification registered. Status code 0x00\n",
                                     "LOG_STATUS Sending Upgrade Sync REQ"}));
}

TEST_F(VmUpgradeTest, ReceivedPacketsAreCheckedInOrderAndDroppedWithTheirText) {
    Connect();
    MakeEngine();
    // The engine is already a listener, but before Start even a well-formed acknowledgement posts
    // nothing.
    Notify(Packet(TALU_ACK_FLAG | TALU_CMD_VM_UPGRADE_CONNECT, {0}));
    EXPECT_THAT(TakePosted(), IsEmpty()) << "before start the engine ignores notifications";

    ASSERT_TRUE(engine->Start());
    Settle();
    // Each packet here is malformed or unhandled and must be logged or dropped silently, with no
    // host call and no change of state.
    const struct {
        Bytes value;
        uint16_t handle;
        const char* posted;  // nullptr: nothing
    } cases[] = {
        {Packet(0x8640, {0}), kStatus,
         "LOG_ERROR Unknown notification from Handle 0x0018 (expected TALU CMD EP)"},
        {{0x00}, kResponse, "LOG_ERROR TALU Response too short."},
        {{0x00, 0x0B, 0x86, 0x40, 0x00}, kResponse, "LOG_ERROR Unrecognised TALU Vendor Id 0x000B"},
        {{0x00, 0x0A, 0x86}, kResponse, "LOG_ERROR TALU Command is truncated after vendor ID."},
        {Packet(0x4003), kResponse, "LOG_ERROR TALU Event Notification is empty\n"},
        {Packet(0x4003, {0x07, 0x01}), kResponse,
         "LOG_ERROR TALU Unsupported Event Notification: event=0x07\n"},
        {Packet(0x1234, {0}), kResponse, "LOG_ERROR Unsupported TALU Command Id 0x1234"},
        {Packet(0xC003, {0}), kResponse, "LOG_ERROR Unsupported TALU Command Id 0xC003"},
        {Packet(0x0640), kResponse, "LOG_ERROR Unsupported TALU Command Id 0x0640"},
        // Acknowledgements without their status byte.
        {Packet(0x8640), kResponse, "LOG_ERROR TALU Acknowledgement without status byte."},
        {Packet(0x8641), kResponse, "LOG_ERROR TALU Acknowledgement without status byte."},
        {Packet(0x8642), kResponse, "LOG_ERROR TALU Acknowledgement without status byte."},
        {Packet(0xC001), kResponse, "LOG_ERROR TALU Acknowledgement without status byte."},
        // An upgrade message with an opcode that has no handler.
        {Packet(0x0642, Message(0x09)), kResponse, nullptr},
        {Packet(0x4003, {0x12, 0x09, 0x00, 0x00}), kResponse,
         "LOG_STATUS TALU VMUP Event Notification\n"},
    };
    for (const auto& c : cases) {
        // The packet's bytes label each failing case.
        SCOPED_TRACE(FakeHost::Bytes(c.value.data(), c.value.size()));
        Notify(c.value, c.handle);
        EXPECT_EQ(TakePosted(), c.posted ? Strings{c.posted} : Strings{});
        EXPECT_THAT(TakeCalls(), IsEmpty());
        // The engine stays in VMU_CONNECTING, where it waits for its timer after Start and Settle,
        // because none of these packets is acted on.
        EXPECT_EQ(engine->State(), VMU_CONNECTING);
    }
    // A whole connect acknowledgement is acted on.
    Ack(TALU_CMD_VM_UPGRADE_CONNECT);
    EXPECT_EQ(engine->State(), VMU_REGISTERING);
}

TEST_F(VmUpgradeTest, UpgradeMessagesWithABadLengthAreRefusedWithStatus5) {
    // Open leaves the engine in VMU_SYNCING with all earlier calls and log lines settled.
    Open();
    const Bytes messages[] = {
        {0x02, 0x00, 0x05, 0x00},        // declares 5 bytes, carries 1
        {0x02, 0x00, 0x01, 0x00, 0x00},  // declares 1 byte, carries 2
        {0x02, 0x00},                    // shorter than the message header
        {},                              // empty
    };
    for (const auto& message : messages) {
        SCOPED_TRACE(FakeHost::Bytes(message.data(), message.size()));
        Notify(Packet(TALU_CMD_VM_UPGRADE_CONTROL, message));
        // Every bad length gets the same answer, an acknowledgement with status 05, and the
        // message is not acted on or logged.
        EXPECT_EQ(TakePackets(), Strings{"00 0a 86 42 05"});
        EXPECT_THAT(TakePosted(), IsEmpty());
        EXPECT_EQ(engine->State(), VMU_SYNCING);
    }
}

TEST_F(VmUpgradeTest, AVmupEventCarriesAnUpgradeMessageToItsHandler) {
    Open();
    // The event payload starts with 0x12, which is logged as a VMUP event; the remaining bytes 02
    // 00 03 00 0b b8 form an upgrade message with a three-byte payload, handled as a Start CFM
    // with status 0 and battery 0x0BB8, that is 3000.
    Notify(Packet(TALU_CMD_EVENT_NOTIFICATION, {0x12, 0x02, 0x00, 0x03, 0x00, 0x0B, 0xB8}));
    EXPECT_EQ(TakePosted(),
              (Strings{"LOG_STATUS TALU VMUP Event Notification\n",
                       "LOG_STATUS TALU Start CFM Response Status: 0 Battery level: 3000",
                       "LOG_ERROR Unexpected Start CFM Response in state 4"}));
    // Arriving in VMU_SYNCING (state 4), the Start CFM is out of place and gets status 06, the
    // same answer as in a control packet.
    EXPECT_EQ(TakePackets(), Strings{"00 0a 86 42 06"});
}

// ATT on the simulated host: link latency, the answers the host gives itself, the device's
// answers, CCCD-gated notifications and encryption demanded by a characteristic.

#include "SimHostFixture.h"

using namespace mirelo;
using namespace mirelo::sim;
using namespace mirelo::sim::test;

namespace {

const Bytes kData{0x01, 0x02};

}  // namespace

TEST_F(SimHostTest, ARequestAndItsResponseTakeTwoConnectionEvents) {
    const struct {
        double speed;
        uint64_t atStart;      // 24 x 1.25 ms events
        uint64_t afterUpdate;  // 6 x 1.25 ms events
    } cases[] = {{1, 60, 15}, {2, 120, 30}, {0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("speed " + std::to_string(c.speed));
        ble.reset();
        host.reset();
        settings.speed = c.speed;
        ProbeDevice& probe = AddProbe();
        ASSERT_EQ(StartTool(), 0);
        ConnectTo();
        const uint16_t handle = Handle(0x1111, 0x2001);
        EXPECT_EQ(TimeTo("WriteConfirm", [&] { ble->QueueValueWrite(handle, kData); }), c.atStart);
        EXPECT_EQ(TimeTo("ReadConfirm", [&] { ble->QueueRead(handle); }), c.atStart);

        // The tool's update to 6/6 takes two events at the old interval.
        EXPECT_EQ(TimeTo("ConnParamsUpdated",
                         [&] {
                             ble->Host().VornikBleHostUpdateConnectionParams(
                                 Addr(kAddressText), 6, 6, 0, 500, 0xFFFF, 0xFFFF);
                         }),
                  c.atStart);
        EXPECT_EQ(TimeTo("WriteConfirm", [&] { ble->QueueValueWrite(handle, kData); }),
                  c.afterUpdate);
        EXPECT_EQ(TimeTo("ReadConfirm", [&] { ble->QueueRead(handle); }), c.afterUpdate);
        EXPECT_EQ(probe.calls, (Strings{"connected", "write 2001 [01 02]", "read 2001",
                                        "write 2001 [01 02]", "read 2001"}));
    }
    EXPECT_EQ(TakePosted().back(),
              "LOG_STATUS Connection Interval updated: 7.50ms, Slave Latency: 0, Supervision "
              "Timeout: 5.00s");
}

TEST_F(SimHostTest, TheHostAnswersConfigurationAndImpossibleRequestsItself) {
    ProbeDevice& probe = AddProbe();
    ASSERT_EQ(StartTool(), 0);
    ConnectTo();
    Take();
    probe.calls.clear();
    ble->QueueConfigWrite(3, 4, 1);
    ble->QueueValueWrite(Handle(0x1111, 0x2002), kData);  // read only
    ble->QueueValueWrite(0x99, kData);                    // no such handle
    ble->QueueRead(4);                                    // the CCCD
    loop.AdvanceBy(1000);
    EXPECT_EQ(Take(), (Strings{"@580 WriteConfirm kind 46 status 0 handle 4",
                               "@580 ReadConfirm status 0 handle 4 [01 00]",
                               "@640 WriteConfirm kind 45 status 3 handle 7",
                               "@700 WriteConfirm kind 45 status 1 handle 153"}));
    EXPECT_EQ(probe.calls, Strings{"configured 2001 1"});
}

TEST_F(SimHostTest, TheDeviceChoosesItsAnswerTheDelayOrNoAnswerAtAll) {
    ProbeDevice& probe = AddProbe();
    ASSERT_EQ(StartTool(), 0);
    ConnectTo();
    const uint16_t handle = Handle(0x1111, 0x2001);
    AttResult answer;
    probe.onWrite = [&](const CharRef&, const Bytes&) { return answer; };

    answer.status = 0x80;
    answer.extraDelayMs = 500;
    Take();
    ble->QueueValueWrite(handle, kData);
    loop.AdvanceBy(1000);
    EXPECT_EQ(Take({"WriteConfirm"}),
              Strings{At(-440) + "WriteConfirm kind 45 status 128 handle 3"});

    answer = AttResult{};
    answer.noResponse = true;
    EXPECT_EQ(TimeTo("WriteConfirm", [&] { ble->QueueValueWrite(handle, kData); }), UINT64_MAX);
}

TEST_F(SimHostTest, ACancelDropsTheAnswersStillOnTheirWay) {
    ProbeDevice& probe = AddProbe();
    ASSERT_EQ(StartTool(), 0);
    ConnectTo();
    probe.calls.clear();
    EXPECT_EQ(TimeTo("ReadConfirm",
                     [&] {
                         ble->QueueRead(Handle(0x1111, 0x2002));
                         ble->Host().VornikBleHostCancel();
                     }),
              UINT64_MAX);
    EXPECT_EQ(probe.calls, Strings{"read 2002"});  // the device had answered
    EXPECT_TRUE(probe.port().Connected());
}

TEST_F(SimHostTest, NotificationsGoOutOnlyWhileTheirCccdIsOn) {
    ProbeDevice& probe = AddProbe();
    ASSERT_EQ(StartTool(), 0);
    ConnectTo();
    const CharRef first = Ref(0x1111, 0x2001);
    const CharRef second = Ref(0x1111, 0x2002);  // has no CCCD
    Take();
    EXPECT_FALSE(probe.port().Notify(first, {7}));

    // On: a notification takes one connection event. What the device sends while it answers
    // arrives after the answer.
    ble->QueueConfigWrite(3, 4, 1);
    loop.AdvanceBy(100);
    Take();
    EXPECT_TRUE(probe.port().Notify(first, {7}));
    EXPECT_FALSE(probe.port().Notify(second, {7}));
    loop.AdvanceBy(100);
    EXPECT_EQ(Take(), Strings{At(-70) + "ValueNotification handle 3 [07]"});
    probe.onWrite = [&](const CharRef& ch, const Bytes&) {
        probe.port().Notify(ch, {8});
        return AttResult{};
    };
    ble->QueueValueWrite(3, kData);
    loop.AdvanceBy(100);
    EXPECT_EQ(Take(), (Strings{At(-40) + "WriteConfirm kind 45 status 0 handle 3",
                               At(-40) + "ValueNotification handle 3 [08]"}));

    // Indications count as on; 0 is off.
    for (const uint8_t value : {2, 0}) {
        ble->QueueConfigWrite(3, 4, value);
        loop.AdvanceBy(100);
        EXPECT_EQ(probe.port().Notify(first, {9}), value != 0);
    }
}

TEST_F(SimHostTest, ACharacteristicThatDemandsEncryptionIsReadOnceTheLinkIsEncrypted) {
    ProbeDevice& probe = AddProbe();
    probe.services[0].characteristics[1].needsEncryption = true;  // 0x2002
    ASSERT_EQ(StartTool(), 0);
    ConnectTo();
    Take();
    probe.calls.clear();
    ble->QueueRead(Handle(0x1111, 0x2002));
    loop.AdvanceBy(1000);
    // The manager asks for encryption at the first refusal and repeats the read until it is
    // answered; the device without a pairing method encrypts without bonding.
    EXPECT_EQ(Take(), (Strings{At(-940) + "ReadConfirm status 15 handle 7 []",
                               At(-880) + "EncryptionResult status 0",
                               At(-880) + "ReadConfirm status 15 handle 7 []",
                               At(-820) + "ReadConfirm status 0 handle 7 [2a]"}));
    EXPECT_EQ(probe.calls, (Strings{"encrypted", "read 2002"}));
    EXPECT_TRUE(probe.port().Encrypted());
}

TEST_F(SimHostTest, TheDeviceAsksForFasterConnectionParameters) {
    ProbeDevice& probe = AddProbe();
    ASSERT_EQ(StartTool(), 0);
    ConnectTo();
    Take();
    TakePosted();
    probe.port().RequestConnParamUpdate(6, 12, 0, 500);
    loop.AdvanceBy(1000);
    // One event for the request; the manager accepts it at once; two events for the update.
    EXPECT_EQ(Take(), (Strings{At(-970) + "ConnParamUpdateRequest 6 12 0 500 id 1",
                               At(-910) + "ConnParamsUpdated 6 0 500"}));
    EXPECT_EQ(TakePosted(),
              (Strings{"LOG_STATUS Connection Parameters Update Request from device: CI(Min): "
                       "7.50ms, CI(Max): 15.00ms, Slave Latency: 0, Supervision Timeout: 5.00s",
                       "LOG_STATUS Connection Interval updated: 7.50ms, Slave Latency: 0, "
                       "Supervision Timeout: 5.00s"}));
    EXPECT_EQ(TimeTo("WriteConfirm", [&] { ble->QueueValueWrite(3, kData); }), 15u);
}

// ATT on the simulated host: link latency, the answers the host gives itself, the device's
// answers, CCCD-gated notifications and encryption demanded by a characteristic.

#include <algorithm>
#include <cmath>

#include "SimHostFixture.h"

using namespace mirelo;
using namespace mirelo::sim;
using namespace mirelo::sim::test;

namespace {

const Bytes kData{0x01, 0x02};

}  // namespace

TEST_F(SimHostTest, ExchangesKeepToTheLinksConnectionEvents) {
    // The link's events come every interval from the connection on. A request goes out at the
    // first event after it was queued and its answer comes at the next, so a tool that answers
    // at once, or a little later, writes once every two intervals.
    const struct {
        double speed;
        double atStart;      // ms between events at 24 x 1.25 ms
        double afterUpdate;  // ms between events at 6 x 1.25 ms
    } cases[] = {{1, 30, 7.5}, {2, 60, 15}, {0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("speed " + std::to_string(c.speed));
        ble.reset();
        host.reset();
        settings.speed = c.speed;
        ProbeDevice& probe = AddProbe();
        ASSERT_EQ(StartTool(), 0);
        ConnectTo();
        const uint64_t connected = loop.Now();  // the first event
        const uint16_t handle = Handle(0x1111, 0x2001);
        const auto eventAt = [](double anchor, double interval, int event) {
            return static_cast<uint64_t>(std::ceil(anchor + event * interval - 1e-6));
        };
        // The time of the first `kind` report after `request`, run `lateMs` from now.
        const auto answered = [&](const char* kind, uint64_t lateMs, const auto& request) {
            loop.AdvanceBy(lateMs);
            Take();
            request();
            uint64_t at = UINT64_MAX;
            loop.RunUntil([&] {
                for (const auto& report : Take({kind})) {
                    at = std::min<uint64_t>(at, std::stoull(report.substr(1)));
                }
                return at != UINT64_MAX;
            });
            return at;
        };
        const auto write = [&] { ble->QueueValueWrite(handle, kData); };
        const auto read = [&] { ble->QueueRead(handle); };
        // Queued at event 0: out at 1, answered at 2. Queued at once on the answer: 3 and 4;
        // queued 10 ms after event 4: out at 5 (a wait under one interval costs nothing),
        // answered at 6.
        EXPECT_EQ(answered("WriteConfirm", 0, write), eventAt(connected, c.atStart, 2));
        EXPECT_EQ(answered("ReadConfirm", 0, read), eventAt(connected, c.atStart, 4));
        EXPECT_EQ(answered("WriteConfirm", c.speed ? 10 : 0, write),
                  eventAt(connected, c.atStart, 6));

        // The tool's update to 6/6 takes effect two events later, at event 8; the new
        // interval's events count from there.
        EXPECT_EQ(answered("ConnParamsUpdated", 0,
                           [&] {
                               ble->Host().VornikBleHostUpdateConnectionParams(
                                   Addr(kAddressText), 6, 6, 0, 500, 0xFFFF, 0xFFFF);
                           }),
                  eventAt(connected, c.atStart, 8));
        const double updated = connected + 8 * c.atStart;
        EXPECT_EQ(answered("WriteConfirm", 0, write), eventAt(updated, c.afterUpdate, 2));
        EXPECT_EQ(answered("ReadConfirm", 0, read), eventAt(updated, c.afterUpdate, 4));
        EXPECT_EQ(answered("WriteConfirm", c.speed ? 3 : 0, write),
                  eventAt(updated, c.afterUpdate, 6));
        EXPECT_EQ(probe.calls,
                  (Strings{"connected", "write 2001 [01 02]", "read 2001", "write 2001 [01 02]",
                           "write 2001 [01 02]", "read 2001", "write 2001 [01 02]"}));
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

    // On: a notification goes out at the next connection event (every 30 ms from the
    // connection). What the device sends while it answers arrives after the answer.
    ble->QueueConfigWrite(3, 4, 1);
    loop.AdvanceBy(100);
    Take();
    EXPECT_TRUE(probe.port().Notify(first, {7}));
    EXPECT_FALSE(probe.port().Notify(second, {7}));
    loop.AdvanceBy(100);
    EXPECT_EQ(Take(), Strings{At(-80) + "ValueNotification handle 3 [07]"});
    probe.onWrite = [&](const CharRef& ch, const Bytes&) {
        probe.port().Notify(ch, {8});
        return AttResult{};
    };
    ble->QueueValueWrite(3, kData);
    loop.AdvanceBy(100);
    EXPECT_EQ(Take(), (Strings{At(-60) + "WriteConfirm kind 45 status 0 handle 3",
                               At(-60) + "ValueNotification handle 3 [08]"}));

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
    // The new events, every 7.5 ms, count from the update at 90 ms: a write queued at 1,000 ms
    // goes out at 1,005 and is answered at 1,012.5.
    EXPECT_EQ(TimeTo("WriteConfirm", [&] { ble->QueueValueWrite(3, kData); }), 13u);
}

// Reads and writes of characteristics: one of each in flight, results to the engines, and
// encryption when the device asks for it.

#include <gtest/gtest.h>

#include "BleInterfaceFixture.h"

using namespace mirelo;
using namespace mirelo::test;
using Strings = std::vector<std::string>;

namespace {

const BleAddress kA = Address(0x0012, 0x34, 0x000056);

}  // namespace

// SetUp registers engineA before engineB, so each pair of journal lines has A first, which
// suggests engines are told in the order they were added.
class GattAccessTest : public BleInterfaceTest {
protected:
    void SetUp() override {
        BleInterfaceTest::SetUp();
        StartHost();
        ble.AddListener(engineA);
        ble.AddListener(engineB);
    }

    // Each helper reports one confirmation on kConnection and runs the loop so that any follow-up
    // host call is already made.
    void Read(uint16_t status, uint16_t handle, std::vector<uint8_t> value = {}) {
        host.Report(HostMessageType::ReadConfirm,
                    ReadConfirm{status, kConnection, handle, std::move(value)});
        loop.RunUntilIdle();
    }
    void Written(uint16_t status, uint16_t handle, uint16_t kind = 0) {
        host.Report(HostMessageType::WriteConfirm, WriteConfirm{kind, status, kConnection, handle});
        loop.RunUntilIdle();
    }
    void Disconnect() {
        host.Report(HostMessageType::Disconnected, Disconnected{});
        Settle();
    }
};

TEST_F(GattAccessTest, ReadsGoOutOneAtATime) {
    ConnectTo(kA);
    // Handle 0 is never issued: the first read sent is 0x12 (18), and 0x14 waits until 0x12 is
    // confirmed.
    ble.QueueRead(0);
    ble.QueueRead(0x12);
    ble.QueueRead(0x14);
    EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleClientReadCharByHandle(7, 18)"});

    Read(0, 0x12, {1, 2});
    EXPECT_EQ(TakeJournal(), (Strings{"A OnReadConfirm 263 handle 18 [01 02]",
                                      "B OnReadConfirm 263 handle 18 [01 02]"}));
    EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleClientReadCharByHandle(7, 20)"});

    // Any other failure drops the read without telling the engines, and the queue moves on.
    Read(0x0A, 0x14);
    // Status 0x0A is not one of the statuses that lead to encryption, so nothing is retried.
    EXPECT_TRUE(TakeJournal().empty());
    EXPECT_TRUE(host.TakeCalls().empty());
    ble.QueueRead(0x16);
    EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleClientReadCharByHandle(7, 22)"});
}

// For each security refusal the first failure asks for encryption and repeats the read; a second
// failure only repeats it, and the engines hear nothing until the read succeeds. The level is 2
// only in the case the test labels a keyboard with MITM protection on; the other three cases use
// 1.
TEST_F(GattAccessTest, AReadRefusedForSecurityEncryptsOnceAndRepeatsUntilItSucceeds) {
    const struct {
        const char* what;
        uint16_t status;
        uint16_t appearance;
        bool mitm;
        int level;
    } cases[] = {
        {"not permitted, sensor", 2, 0, true, 1},
        {"authentication, sensor", 5, 0, false, 1},
        {"encryption, keyboard without MITM", 15, 961, false, 1},
        {"authentication, keyboard with MITM", 5, 961, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Re-advertising updates the listed device's appearance, so the next ConnectTo uses it.
        Advertise(kA, "Device", c.appearance);
        ble.SetMitmProtection(c.mitm);
        ConnectTo(kA);
        ble.QueueRead(0x12);
        ble.QueueRead(0x14);
        host.TakeCalls();

        Read(c.status, 0x12);
        EXPECT_EQ(host.TakeCalls(),
                  (Strings{"VornikBleHostSetEncryption(7, " + std::to_string(c.level) + ")",
                           "VornikBleClientReadCharByHandle(7, 18)"}));
        Read(c.status, 0x12);
        EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleClientReadCharByHandle(7, 18)"});
        EXPECT_TRUE(TakeJournal().empty());

        Read(0, 0x12, {0x64});
        EXPECT_EQ(TakeJournal(), (Strings{"A OnReadConfirm 263 handle 18 [64]",
                                          "B OnReadConfirm 263 handle 18 [64]"}));
        EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleClientReadCharByHandle(7, 20)"});
        // Disconnecting between cases clears the queues and the encryption request, so the next
        // case starts fresh.
        Disconnect();
    }
}

TEST_F(GattAccessTest, WritesGoOutOneAtATimeAndCompleteOnlyOnTheirOwnHandle) {
    ConnectTo(kA);
    uint8_t buffer[3] = {1, 2, 3};
    ble.QueueValueWrite(0x20, buffer);
    ble.QueueConfigWrite(0x22, 0x23, 1);
    // Only the first value write goes out now. The third carries the bytes from its queue time,
    // [09 02 03], even though buffer[1] changes afterwards; the last write shows [09 09 03].
    buffer[0] = 9;  // the queue holds its own copy
    ble.QueueValueWrite(0x24, buffer);
    buffer[1] = 9;
    EXPECT_EQ(host.TakeCalls(),
              Strings{"VornikBleClientWriteCfmCharByHandle(7, 32, 0, 3, [01 02 03])"});

    // Confirmations for handles 0x30 and 0 are still passed to both engines, but neither completes
    // the write on 0x20, so no next write is sent.
    Written(0, 0x30);  // another handle: the engines hear of it, the write stays outstanding
    Written(0, 0);
    EXPECT_EQ(TakeJournal(), (Strings{"A OnWriteConfirm 265 kind 0 status 0 handle 48",
                                      "B OnWriteConfirm 265 kind 0 status 0 handle 48",
                                      "A OnWriteConfirm 265 kind 0 status 0 handle 0",
                                      "B OnWriteConfirm 265 kind 0 status 0 handle 0"}));
    EXPECT_TRUE(host.TakeCalls().empty());

    Written(0, 0x20, 45);
    EXPECT_EQ(TakeJournal(), (Strings{"A OnWriteConfirm 265 kind 45 status 0 handle 32",
                                      "B OnWriteConfirm 265 kind 45 status 0 handle 32"}));
    // A configuration write is issued with the CCCD handle (0x23 = 35) before the characteristic
    // handle (0x22 = 34).
    EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleClientWriteConfiguration(7, 35, 34, 1)"});

    // Confirming on 0x23 rather than 0x22 completes the configuration write and releases the value
    // write on 0x24.
    Written(0, 0x23);  // a configuration write is confirmed with its CCCD handle
    EXPECT_EQ(host.TakeCalls(),
              Strings{"VornikBleClientWriteCfmCharByHandle(7, 36, 0, 3, [09 02 03])"});

    // A failed write reaches the engines with its status and completes.
    Written(0x03, 0x24);
    EXPECT_EQ(TakeJournal().back(), "B OnWriteConfirm 265 kind 0 status 3 handle 36");
    ble.QueueValueWrite(0x20, buffer);
    EXPECT_EQ(host.TakeCalls(),
              Strings{"VornikBleClientWriteCfmCharByHandle(7, 32, 0, 3, [09 09 03])"});
}

// As with reads, encryption is asked for only on the first security refusal (0x0F), the second
// (0x05) only repeats the write, and neither refusal reaches the engines.
TEST_F(GattAccessTest, AWriteRefusedForSecurityIsRepeatedWithoutTheEnginesSeeingIt) {
    ConnectTo(kA);
    ble.QueueConfigWrite(0x22, 0x23, 2);
    ble.QueueValueWrite(0x20, std::vector<uint8_t>{0x5A});
    host.TakeCalls();

    Written(0x0F, 0x23);
    EXPECT_EQ(host.TakeCalls(), (Strings{"VornikBleHostSetEncryption(7, 1)",
                                         "VornikBleClientWriteConfiguration(7, 35, 34, 2)"}));
    Written(0x05, 0x23);
    EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleClientWriteConfiguration(7, 35, 34, 2)"});
    EXPECT_TRUE(TakeJournal().empty());

    // A successful encryption result issues nothing new while the configuration write is still
    // awaiting its confirmation.
    host.Report(HostMessageType::EncryptionResult, EncryptionResult{0});
    loop.RunUntilIdle();
    EXPECT_TRUE(host.TakeCalls().empty());  // the write is still in flight

    Written(0, 0x23);
    EXPECT_EQ(TakeJournal(), (Strings{"A OnWriteConfirm 265 kind 0 status 0 handle 35",
                                      "B OnWriteConfirm 265 kind 0 status 0 handle 35"}));
    EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleClientWriteCfmCharByHandle(7, 32, 0, 1, [5a])"});
    Written(0, 0x20);
    TakeJournal();

    // With nothing outstanding there is no write to repeat.
    Written(0x05, 0x20);
    EXPECT_TRUE(host.TakeCalls().empty());
    EXPECT_TRUE(TakeJournal().empty());
}

TEST_F(GattAccessTest, EncryptionResultReleasesWaitingReadsOrReportsTheFailure) {
    // With no device selected the read stays queued, unlike writes, which are dropped in
    // AccessesThatCannotGoOutAreNotQueued.
    ble.QueueRead(0x12);  // no device selected: the read waits
    ConnectTo(kA);
    EXPECT_TRUE(host.TakeCalls().empty());

    // A nonzero result is posted as EV_ENCRYPTION_FAILED and releases nothing.
    host.Report(HostMessageType::EncryptionResult, EncryptionResult{0x06});
    EXPECT_EQ(TakePosted(), Strings{"EV_ENCRYPTION_FAILED"});
    EXPECT_TRUE(host.TakeCalls().empty());

    host.Report(HostMessageType::EncryptionResult, EncryptionResult{0});
    loop.RunUntilIdle();
    EXPECT_EQ(host.TakeCalls(), Strings{"VornikBleClientReadCharByHandle(7, 18)"});

    // With a read in flight the next one keeps waiting.
    ble.QueueRead(0x14);
    host.Report(HostMessageType::EncryptionResult, EncryptionResult{0});
    loop.RunUntilIdle();
    EXPECT_TRUE(host.TakeCalls().empty());
}

TEST_F(GattAccessTest, DisconnectionEmptiesBothQueuesAndAllowsANewEncryptionRequest) {
    ConnectTo(kA);
    ble.QueueRead(0x12);
    ble.QueueRead(0x14);
    ble.QueueValueWrite(0x20, std::vector<uint8_t>{1});
    ble.QueueValueWrite(0x22, std::vector<uint8_t>{2});
    Read(5, 0x12);
    host.TakeCalls();

    // Disconnecting drops the read in flight, the queued read and both writes; reconnecting issues
    // none of them.
    Disconnect();
    ConnectTo(kA);
    EXPECT_TRUE(host.TakeCalls().empty());  // neither queued access is ever issued

    ble.QueueRead(0x16);
    ble.QueueValueWrite(0x24, std::vector<uint8_t>{3});
    Read(5, 0x16);
    // The read and the write go out together because each queue keeps its own one in flight. The
    // security refusal then asks for encryption again, since the disconnect allowed a new request.
    EXPECT_EQ(host.TakeCalls(), (Strings{"VornikBleClientReadCharByHandle(7, 22)",
                                         "VornikBleClientWriteCfmCharByHandle(7, 36, 0, 1, [03])",
                                         "VornikBleHostSetEncryption(7, 1)",
                                         "VornikBleClientReadCharByHandle(7, 22)"}));
}

// Each of these is dropped at queue time: a write with no device selected, a value or CCCD handle
// of 0, a characteristic handle of 0, and a value of 129 bytes. A value of 128 bytes is sent.
TEST_F(GattAccessTest, AccessesThatCannotGoOutAreNotQueued) {
    ble.QueueValueWrite(0x20, std::vector<uint8_t>{1});  // no device selected
    ble.QueueConfigWrite(0x22, 0x23, 1);
    ConnectTo(kA);
    ble.QueueValueWrite(0, std::vector<uint8_t>{1});
    ble.QueueConfigWrite(0, 0x23, 1);
    ble.QueueConfigWrite(0x22, 0, 1);
    ble.QueueValueWrite(0x20, std::vector<uint8_t>(129, 0xEE));
    EXPECT_TRUE(host.TakeCalls().empty());

    ble.QueueValueWrite(0x20, std::vector<uint8_t>(128, 0xEE));
    const Strings calls = host.TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].rfind("VornikBleClientWriteCfmCharByHandle(7, 32, 0, 128, [ee ee", 0), 0u);
}

TEST_F(GattAccessTest, AnEngineMayQueueTheNextWriteFromItsConfirmation) {
    ConnectTo(kA);
    uint8_t next = 1;
    // The callback runs while the confirmation is handled, so the next write is queued from inside
    // it. `next` is raised before queuing, so the values sent are 1, 2 and 3, and the fourth
    // confirmation stops at 4.
    engineA.onWriteConfirm = [&](const WriteConfirm&) {
        if (++next <= 3) ble.QueueValueWrite(0x20, std::span<const uint8_t>(&next, 1));
    };
    ble.QueueValueWrite(0x20, std::span<const uint8_t>(&next, 1));
    for (int i = 0; i < 3; ++i) Written(0, 0x20);
    EXPECT_EQ(host.TakeCalls(),
              (Strings{"VornikBleClientWriteCfmCharByHandle(7, 32, 0, 1, [01])",
                       "VornikBleClientWriteCfmCharByHandle(7, 32, 0, 1, [02])",
                       "VornikBleClientWriteCfmCharByHandle(7, 32, 0, 1, [03])"}));
}

TEST_F(GattAccessTest, NotificationsReachEveryEngineAndConfirmationsNeedASelectedDevice) {
    // Notifications reach every engine even with no device connected.
    host.Report(HostMessageType::ValueNotification, ValueNotification{0x25, {0xAA, 0x01}});
    loop.RunUntilIdle();
    EXPECT_EQ(TakeJournal(), (Strings{"A OnCharacteristicValue 266 handle 37 [aa 01]",
                                      "B OnCharacteristicValue 266 handle 37 [aa 01]"}));

    // With no device selected, read and write confirmations are neither passed on nor acted upon.
    Read(0, 0x12, {1});
    Written(0, 0x20);
    EXPECT_TRUE(TakeJournal().empty());
    EXPECT_TRUE(host.TakeCalls().empty());
}

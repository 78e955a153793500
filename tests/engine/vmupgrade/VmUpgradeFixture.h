#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "EngineRecords.h"
#include "TestImages.h"
#include "ble/BLEInterface.h"
#include "core/EventBus.h"
#include "core/ManualEventLoop.h"
#include "engine/vmupgrade/TALUVMUpgrade.h"
#include "image/ImageFileHandler.h"
#include "support/FakeAesLibrary.h"
#include "support/FakeHost.h"
#include "support/FakeUserPrompts.h"
#include "support/SelfDispatchingInit.h"
#include "support/TaluService.h"
#include "support/TempDir.h"

namespace mirelo::test {

// The VM upgrade engine on a connection manager over a fake host and a manual loop. The test
// plays the device: it injects notifications on the response characteristic and sees the
// packets the engine writes. Value writes are confirmed by the host at once; configuration
// writes too unless `confirmConfigWrites` is cleared. The fixture is the engine's controller:
// it records every arming of the engine timer and fires it on request.
class VmUpgradeTest : public ::testing::Test, public IEngineTimer {
protected:
    static constexpr uint32_t kConnection = 7;
    // The handles of the TALU service as the fixture's device lays it out.
    static constexpr uint16_t kCommand = TaluHandles::kCommand;
    static constexpr uint16_t kResponse = TaluHandles::kResponse;
    static constexpr uint16_t kResponseCccd = TaluHandles::kResponseCccd;
    static constexpr uint16_t kStatus = TaluHandles::kStatus;  // a third characteristic
    static constexpr uint16_t kStatusCccd = TaluHandles::kStatusCccd;

    VmUpgradeTest()
        : ble(host, aes, prompts, BleInterfaceHooks{[](bool) { return true; }, [] {}}),
          image(dir / "OTATmp.Img") {
        device.nap = 0x0002;
        device.uap = 0x5b;
        device.lap = 0x00a5a5;
    }

    void SetUp() override {
        SetNotifyTarget(loop,
                        [this](NotifyRecord& record) { CollectEngineRecords(posted, record); });
        host.OnCall("VornikBleClientWriteCfmCharByHandle", [this](const HostCall& call) {
            Confirm(static_cast<uint16_t>(std::stoi(call.args[1])));
        });
        host.OnCall("VornikBleClientWriteConfiguration", [this](const HostCall& call) {
            if (confirmConfigWrites) Confirm(static_cast<uint16_t>(std::stoi(call.args[1])));
        });
        ASSERT_EQ(test::InitSelfDispatching(ble), 0);
        host.ReportValue(HostMessageType::InitConfirm, 1);
        AdvertisingReport advert;
        advert.address = device;
        advert.name = "VM device";
        host.Report(HostMessageType::AdvertisingReport, advert);
        loop.RunUntilIdle();
        UseImage(Counting(200));
    }

    void TearDown() override {
        loop.RunUntilIdle();
        if (engine) ble.RemoveListener(*engine);
        engine.reset();
        ClearNotifyTarget();
        EXPECT_EQ(host.Outstanding(), 0u) << "a report record was not released";
    }

    void ArmEngineTimer(uint32_t periodMs) override { armed.push_back(periodMs); }

    // --- the image ---

    void UseImage(const std::string& content, const std::string& name = "image.bin") {
        image.SetPath(dir.Write(name, content).string());
        ASSERT_TRUE(image.Prepare());
    }

    // --- the link ---

    // Connects to the device; the connection manager reaches Connected with `services`.
    // Settled afterwards.
    void Connect(std::vector<ServiceRecord> services = {TaluService()}) {
        ASSERT_TRUE(ble.Connect(device));
        LinkUp(std::move(services));
        Settle();
    }
    // The host's answers to a connection attempt under way.
    void LinkUp(std::vector<ServiceRecord> services = {TaluService()}) {
        host.Report(HostMessageType::ConnectConfirm, ConnectConfirm{0, kConnection});
        host.Report(HostMessageType::DatabaseDiscovered,
                    DatabaseDiscovered{0, std::move(services)});
        loop.RunUntilIdle();
    }
    // The device drops the link; the connection manager's own log line about it is left out.
    void LinkDown() {
        host.Report(HostMessageType::Disconnected, Disconnected{0, 0x13});
        loop.RunUntilIdle();
        std::erase(posted, "LOG_STATUS Disconnected from the device (source = 0x0, reason= 0x13).");
    }
    void Confirm(uint16_t handle, uint16_t status = 0) {
        host.Report(HostMessageType::WriteConfirm, WriteConfirm{0, status, kConnection, handle});
    }

    // --- the engine ---

    void MakeEngine(int32_t minBatteryMv = 0) {
        if (engine) ble.RemoveListener(*engine);
        engine = std::make_unique<CTALUVMUpgrade>(*this, ble, image, minBatteryMv);
        ble.AddListener(*engine);
    }
    // The controller's engine timer fires.
    void Fire() {
        engine->OnTimer();
        loop.RunUntilIdle();
    }

    // --- the device's side ---

    void Notify(Bytes value, uint16_t handle = kResponse) {
        host.Report(HostMessageType::ValueNotification,
                    ValueNotification{handle, std::move(value)});
        loop.RunUntilIdle();
    }
    static Bytes Packet(uint16_t command, Bytes payload = {}) {
        Bytes packet{0x00, 0x0A, static_cast<uint8_t>(command >> 8),
                     static_cast<uint8_t>(command & 0xFF)};
        packet.insert(packet.end(), payload.begin(), payload.end());
        return packet;
    }
    static Bytes Message(uint8_t opcode, Bytes payload = {}) {
        Bytes message{opcode, static_cast<uint8_t>(payload.size() >> 8),
                      static_cast<uint8_t>(payload.size() & 0xFF)};
        message.insert(message.end(), payload.begin(), payload.end());
        return message;
    }
    // An upgrade message in a VM upgrade control packet.
    void Send(uint8_t opcode, Bytes payload = {}) {
        Notify(Packet(TALU_CMD_VM_UPGRADE_CONTROL, Message(opcode, std::move(payload))));
    }
    void Ack(uint16_t command, uint8_t status = 0) {
        Notify(Packet(TALU_ACK_FLAG | command, {status}));
    }
    static Bytes Be32(uint32_t a, uint32_t b) {
        return {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                static_cast<uint8_t>(a >> 8),  static_cast<uint8_t>(a),
                static_cast<uint8_t>(b >> 24), static_cast<uint8_t>(b >> 16),
                static_cast<uint8_t>(b >> 8),  static_cast<uint8_t>(b)};
    }
    void SyncCfm(uint8_t resumePoint = 0, uint32_t syncId = VMU_SYNC_ID, uint8_t version = 3) {
        Send(UPGRADE_SYNC_CFM,
             {resumePoint, static_cast<uint8_t>(syncId >> 24), static_cast<uint8_t>(syncId >> 16),
              static_cast<uint8_t>(syncId >> 8), static_cast<uint8_t>(syncId), version});
    }
    void StartCfm(uint8_t status, uint16_t batteryMv) {
        Send(UPGRADE_START_CFM,
             {status, static_cast<uint8_t>(batteryMv >> 8), static_cast<uint8_t>(batteryMv)});
    }
    void DataRequest(uint32_t bytes, uint32_t offset = 0) {
        Send(UPGRADE_DATA_BYTES_REQ, Be32(bytes, offset));
    }

    // --- driving the engine to a state ---

    // A fresh run, connected, started and through notification set-up, connect, registration
    // and sync request: state 4.
    void Open(int32_t minBatteryMv = 0) {
        Reset();
        Connect();
        MakeEngine(minBatteryMv);
        ASSERT_TRUE(engine->Start());
        loop.RunUntilIdle();
        Fire();
        Ack(TALU_CMD_VM_UPGRADE_CONNECT);
        Ack(TALU_CMD_REGISTER_NOTIFICATION);
        ASSERT_EQ(engine->State(), VMU_SYNCING);
        Settle();
    }
    // Open, synced from the beginning and started: state 6.
    void ReadyForData(int32_t minBatteryMv = 0) {
        Open(minBatteryMv);
        SyncCfm();
        StartCfm(0, 3300);
        ASSERT_EQ(engine->State(), VMU_WAITING_FOR_DATA_REQUEST);
        Settle();
    }
    // Acknowledges every data packet until the engine leaves state 7; answers the image bytes
    // that were sent.
    Bytes AcknowledgeData() {
        Bytes sent;
        for (int guard = 0; guard < 100000; ++guard) {
            for (const auto& packet : TakePackets()) {
                const Bytes bytes = Parse(packet);
                if (bytes.size() > 8 && bytes[4] == UPGRADE_DATA) {
                    sent.insert(sent.end(), bytes.begin() + 8, bytes.end());
                }
            }
            if (engine->State() != VMU_SENDING_DATA) break;
            Ack(TALU_CMD_VM_UPGRADE_CONTROL);
        }
        return sent;
    }
    // Drops the engine and the link, if up.
    void Reset() {
        if (engine) ble.RemoveListener(*engine);
        engine.reset();
        if (ble.State() != ConnectionState::Idle) LinkDown();
        Settle();
    }
    // Drives a fresh run to `state` along the normal path (19 and 20 by an abort while
    // sending data); everything on the way is settled.
    void DriveTo(int32_t state) {
        Reset();
        Connect();
        MakeEngine();
        confirmConfigWrites = state != VMU_CONFIGURING_NOTIFICATIONS;
        ASSERT_TRUE(engine->Start());
        loop.RunUntilIdle();
        confirmConfigWrites = true;
        if (state > VMU_CONFIGURING_NOTIFICATIONS) {
            Fire();  // to 2, then the connect goes out
        }
        if (state >= VMU_REGISTERING) Ack(TALU_CMD_VM_UPGRADE_CONNECT);
        if (state >= VMU_SYNCING) Ack(TALU_CMD_REGISTER_NOTIFICATION);
        if (state >= VMU_STARTING) SyncCfm();
        if (state >= VMU_WAITING_FOR_DATA_REQUEST) StartCfm(0, 3300);
        if (state == VMU_SENDING_DATA || state >= VMU_ABORTING) DataRequest(30);
        if (state >= VMU_VALIDATION_BACKOFF && state < VMU_ABORTING) {
            DataRequest(0);
            AcknowledgeData();
        }
        if (state == VMU_VALIDATION_BACKOFF) Send(UPGRADE_IS_VALIDATION_DONE_CFM, {0x01, 0xF4});
        if (state >= VMU_TRANSFER_COMPLETE && state < VMU_ABORTING) {
            Send(UPGRADE_TRANSFER_COMPLETE_IND);
        }
        if (state >= VMU_WAITING_FOR_RECONNECT && state < VMU_ABORTING) LinkDown();
        if (state >= VMU_RESUMING && state < VMU_ABORTING) {
            LinkUp();
            Fire();
            Ack(TALU_CMD_VM_UPGRADE_CONNECT);
            Ack(TALU_CMD_REGISTER_NOTIFICATION);
            SyncCfm(VMU_RESUME_AFTER_TRANSFER);
        }
        if (state >= VMU_WAITING_FOR_COMMIT && state < VMU_ABORTING) StartCfm(0, 3300);
        if (state >= VMU_COMMITTING && state < VMU_ABORTING) Send(UPGRADE_COMMIT_REQ);
        if (state >= VMU_DISCONNECTING && state < VMU_ABORTING) Send(UPGRADE_COMPLETE_IND);
        if (state == VMU_DISCONNECTED) Ack(TALU_CMD_VM_UPGRADE_DISCONNECT);
        if (state >= VMU_ABORTING) engine->Abort();
        if (state == VMU_ABORT_CONFIRMED) Send(UPGRADE_ABORT_CFM);
        loop.RunUntilIdle();
        ASSERT_EQ(engine->State(), state);
        Settle();
    }

    // --- what the engine did ---

    // Every host call since the last take; packets written to the command characteristic as
    // "write 00 0a 06 40", configuration writes as "config <cccd> <value handle> <value>".
    Strings TakeCalls() {
        loop.RunUntilIdle();
        Strings texts;
        for (const auto& call : host.Calls()) {
            if (call.op == "VornikBleClientWriteCfmCharByHandle") {
                EXPECT_EQ(call.args[1], std::to_string(kCommand));
                const std::string& data = call.args[4];
                texts.push_back("write " + data.substr(1, data.size() - 2));
            } else if (call.op == "VornikBleClientWriteConfiguration") {
                texts.push_back("config " + call.args[1] + " " + call.args[2] + " " + call.args[3]);
            } else {
                texts.push_back(call.Text());
            }
        }
        host.TakeCalls();
        return texts;
    }
    // Only the packets written since the last take (other host calls are dropped).
    Strings TakePackets() {
        Strings packets;
        for (auto& text : TakeCalls()) {
            if (text.rfind("write ", 0) == 0) packets.push_back(text.substr(6));
        }
        return packets;
    }
    static Bytes Parse(const std::string& hex) {
        Bytes bytes;
        for (size_t i = 0; i < hex.size(); i += 3) {
            bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return bytes;
    }
    Strings TakePosted() {
        loop.RunUntilIdle();
        Strings taken = std::move(posted);
        posted.clear();
        return taken;
    }
    void Settle() {
        TakeCalls();
        TakePosted();
        armed.clear();
    }

    test::TempDir dir;
    ManualEventLoop loop;
    FakeHost host{loop};
    FakeAesLibrary aes;
    FakeUserPrompts prompts;
    CBLEInterface ble;
    ImageFileHandler image;
    BleAddress device;
    bool confirmConfigWrites = true;
    Strings posted;
    std::vector<uint32_t> armed;
    std::unique_ptr<CTALUVMUpgrade> engine;
};

}  // namespace mirelo::test

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ble/HostReports.h"
#include "engine/bootloader/OtaUuids.h"
#include "support/FakeHost.h"

namespace mirelo::test {

// Handles of the fake bootloader device's database; the same in both modes.
enum : uint16_t {
    H_SERVICE_CHANGED = 0x03,
    H_SERVICE_CHANGED_CCCD = 0x04,
    H_VERSION = 0x12,
    H_CURRENT_APP = 0x14,
    H_DATA = 0x16,
    H_DATA_CCCD = 0x17,
    H_KEY_REQUEST = 0x19,
    H_KEY_BLOCK = 0x1B,
    H_CONTROL = 0x1D,
    H_CONTROL_CCCD = 0x1E,
    H_BATTERY = 0x31,
    H_BATTERY_CCCD = 0x32,
};

// Which parts of the database the fake device offers.
struct PeerShape {
    bool ota = true;          // either OTA service at all
    bool bootloader = false;  // OtaBootloaderService instead of OtaApplicationService
    bool version = true;
    bool keyRequest = true;
    bool keyBlock = false;
    bool battery = true;
    bool serviceChanged = true;
};

inline std::vector<ServiceRecord> PeerDatabase(const PeerShape& shape) {
    const auto characteristic = [](BleUuid uuid, uint16_t value, uint16_t cccd) {
        CharacteristicRecord c{uuid, static_cast<uint16_t>(value - 1), value, 0x1A, {}};
        if (cccd) c.descriptors.push_back({BleUuid::From16(0x2902), cccd});
        return c;
    };
    ServiceRecord ota{OtaUuid(shape.bootloader ? OTA_BOOTLOADER_SERVICE : OTA_APPLICATION_SERVICE),
                      0x10,
                      0x1F,
                      {}};
    if (shape.version)
        ota.characteristics.push_back(characteristic(OtaUuid(OTA_VERSION_CHAR), H_VERSION, 0));
    ota.characteristics.push_back(characteristic(OtaUuid(OTA_CURRENT_APP_CHAR), H_CURRENT_APP, 0));
    ota.characteristics.push_back(
        characteristic(OtaUuid(OTA_DATA_TRANSFER_CHAR), H_DATA, H_DATA_CCCD));
    if (shape.keyRequest) {
        ota.characteristics.push_back(
            characteristic(OtaUuid(OTA_KEY_REQUEST_CHAR), H_KEY_REQUEST, 0));
    }
    if (shape.keyBlock) {
        ota.characteristics.push_back(
            characteristic(OtaUuid(OTA_KEY_BLOCK_REQUEST_CHAR), H_KEY_BLOCK, 0));
    }
    if (shape.bootloader) {
        ota.characteristics.push_back(
            characteristic(OtaUuid(OTA_TRANSFER_CONTROL_CHAR), H_CONTROL, H_CONTROL_CCCD));
    }
    std::vector<ServiceRecord> services;
    if (shape.ota) services.push_back(ota);
    if (shape.serviceChanged) {
        services.push_back({BleUuid::From16(GATT_GENERIC_ATTRIBUTE_SERVICE),
                            0x01,
                            0x04,
                            {characteristic(BleUuid::From16(GATT_SERVICE_CHANGED_CHAR),
                                            H_SERVICE_CHANGED, H_SERVICE_CHANGED_CCCD)}});
    }
    if (shape.battery) {
        services.push_back({BleUuid::From16(GATT_BATTERY_SERVICE),
                            0x30,
                            0x32,
                            {characteristic(BleUuid::From16(GATT_BATTERY_LEVEL_CHAR), H_BATTERY,
                                            H_BATTERY_CCCD)}});
    }
    return services;
}

// A scripted bootloader device on a FakeHost: it answers the engine's reads and writes from
// tables a test fills, so that a test reaches the step it is about quickly while every host
// call stays recorded. It answers after the call returns, as a host does.
class FakePeer {
public:
    static constexpr uint32_t kConnection = 7;
    static constexpr uint16_t kValueWriteKind = 45;
    static constexpr uint16_t kConfigWriteKind = 46;

    explicit FakePeer(FakeHost& host) : m_host(host) {
        host.OnCall("VornikBleHostConnect", [this](const HostCall&) {
            if (!answerConnect) return;
            m_host.Report(HostMessageType::ConnectConfirm, ConnectConfirm{0, kConnection});
            m_host.Report(HostMessageType::DatabaseDiscovered,
                          DatabaseDiscovered{0, PeerDatabase(shape)});
        });
        host.OnCall("VornikBleHostDisconnect", [this](const HostCall&) { DropLink(0x16); });
        host.OnCall("VornikBleClientReadCharByHandle", [this](const HostCall& call) {
            const auto handle = static_cast<uint16_t>(std::stoul(call.args[1]));
            const auto found = reads.find(handle);
            if (found == reads.end()) return;
            m_host.Report(HostMessageType::ReadConfirm,
                          ReadConfirm{0, kConnection, handle, found->second});
        });
        host.OnCall("VornikBleClientWriteConfiguration", [this](const HostCall& call) {
            const auto cccd = static_cast<uint16_t>(std::stoul(call.args[1]));
            m_host.Report(HostMessageType::WriteConfirm,
                          WriteConfirm{kConfigWriteKind, 0, kConnection, cccd});
        });
        host.OnCall("VornikBleClientWriteCfmCharByHandle", [this](const HostCall& call) {
            const auto handle = static_cast<uint16_t>(std::stoul(call.args[1]));
            const std::vector<uint8_t> data = ParseBytes(call.args[4]);
            const uint16_t status = statusOf ? statusOf(handle, data) : 0;
            if (status != kNoAnswer) {
                m_host.Report(HostMessageType::WriteConfirm,
                              WriteConfirm{kValueWriteKind, status, kConnection, handle});
            }
            if (onWrite) onWrite(handle, data, status);
        });
    }

    // A status that makes the device leave a write unanswered.
    static constexpr uint16_t kNoAnswer = 0xFFFF;

    PeerShape shape;
    bool answerConnect = true;
    std::map<uint16_t, std::vector<uint8_t>> reads;  // a handle without an entry is not answered
    // The status a value write is answered with; 0 when not set.
    std::function<uint16_t(uint16_t handle, const std::vector<uint8_t>& data)> statusOf;
    // Runs after each value write, answered or not; may notify or drop the link.
    std::function<void(uint16_t handle, const std::vector<uint8_t>& data, uint16_t status)> onWrite;

    void Notify(uint16_t handle, std::vector<uint8_t> value) {
        m_host.Report(HostMessageType::ValueNotification,
                      ValueNotification{handle, std::move(value)});
    }
    void DropLink(uint16_t reason) {
        m_host.Report(HostMessageType::Disconnected, Disconnected{0, reason});
    }

private:
    static std::vector<uint8_t> ParseBytes(const std::string& text) {
        std::vector<uint8_t> bytes;
        for (size_t i = 1; i + 1 < text.size(); i += 3) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        }
        return bytes;
    }

    FakeHost& m_host;
};

}  // namespace mirelo::test

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ble/BleUuid.h"
#include "core/BleAddress.h"

// The reports a host delivers, one record type per report type. A record belongs to the host
// until the dispatcher releases it with VornikBleHostFreeMessageContents.

namespace mirelo {

enum class HostMessageType : uint32_t {
    InitConfirm = 0,
    HostFailure = 1,
    AdvertisingReport = 2,
    ScanEnded = 3,
    ConnectConfirm = 4,
    Disconnected = 5,
    PairingRemoved = 8,
    JustWorksRequest = 9,
    BondingResult = 10,
    EncryptionResult = 11,
    ConnParamUpdateRequest = 12,
    ConnParamsUpdated = 13,
    PasskeyDisplay = 14,
    ScanStateChanged = 15,
    DatabaseDiscovered = 262,
    ReadConfirm = 263,
    WriteConfirm = 265,
    ValueNotification = 266,
};

struct AdvertisingReport {
    static constexpr uint16_t kAppearanceValid = 0x1000;  // flag: `appearance` is valid

    BleAddress address;
    uint16_t flags = 0;
    std::optional<std::string> name;  // UTF-8; empty when the advertisement carried none
    uint16_t appearance = 0;
};

struct ConnectConfirm {
    uint16_t status = 0;  // 0 = connected
    uint32_t connectionId = 0;
};

struct Disconnected {
    uint16_t source = 0;
    uint16_t reason = 0;
};

struct PairingRemoved {
    BleAddress address;
};

struct JustWorksRequest {
    BleAddress address;
};

struct BondingResult {
    BleAddress address;
    uint16_t status = 0;  // 0 = bonded
};

struct EncryptionResult {
    uint16_t status = 0;  // 0 = encrypted
};

// Intervals in units of 1.25 ms, timeouts in units of 10 ms.
struct ConnParamUpdateRequest {
    uint16_t minInterval = 0;
    uint16_t maxInterval = 0;
    uint16_t slaveLatency = 0;
    uint16_t supervisionTimeout = 0;
    uint16_t requestId = 0;
};

struct ConnParamsUpdated {
    uint16_t interval = 0;
    uint16_t slaveLatency = 0;
    uint16_t supervisionTimeout = 0;
};

struct PasskeyDisplay {
    BleAddress address;
    uint32_t passkey = 0;
};

struct DescriptorRecord {
    BleUuid uuid;
    uint16_t handle = 0;
};

struct CharacteristicRecord {
    BleUuid uuid;
    uint16_t declarationHandle = 0;
    uint16_t valueHandle = 0;
    uint8_t properties = 0;
    std::vector<DescriptorRecord> descriptors;
};

struct ServiceRecord {
    BleUuid uuid;
    uint16_t startHandle = 0;
    uint16_t endHandle = 0;
    std::vector<CharacteristicRecord> characteristics;
};

struct DatabaseDiscovered {
    uint16_t status = 0;  // 0 = success
    std::vector<ServiceRecord> services;
};

struct ReadConfirm {
    uint16_t status = 0;
    uint32_t connectionId = 0;
    uint16_t handle = 0;
    std::vector<uint8_t> value;
};

struct WriteConfirm {
    uint16_t messageKind = 0;  // set by the host
    uint16_t status = 0;
    uint32_t connectionId = 0;
    uint16_t handle = 0;  // the value handle, or the CCCD handle of a configuration write
};

struct ValueNotification {
    uint16_t handle = 0;
    std::vector<uint8_t> value;
};

// The contents of one report: nothing, a plain value (types 0 and 1), or a host record.
using HostMessageContents =
    std::variant<std::monostate, uint32_t, const AdvertisingReport*, const ConnectConfirm*,
                 const Disconnected*, const PairingRemoved*, const JustWorksRequest*,
                 const BondingResult*, const EncryptionResult*, const ConnParamUpdateRequest*,
                 const ConnParamsUpdated*, const PasskeyDisplay*, const DatabaseDiscovered*,
                 const ReadConfirm*, const WriteConfirm*, const ValueNotification*>;

// The record of type R in `contents`, or nullptr when it holds something else.
template <class R>
const R* HostRecord(const HostMessageContents& contents) {
    const auto* record = std::get_if<const R*>(&contents);
    return record ? *record : nullptr;
}

}  // namespace mirelo

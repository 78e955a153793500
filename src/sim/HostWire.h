#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ble/HeldRecords.h"
#include "ble/HostReports.h"
#include "ble/PairedDeviceRecord.h"
#include "core/BleAddress.h"
#include "core/ByteReader.h"
#include "core/ByteWriter.h"

// The messages between a host served to another process (HostServer) and its user there
// (RemoteHost). On the socket every message is one frame: a 4-byte little-endian length of
// what follows, a kind byte, and the kind's payload. Every value is little-endian; strings and
// byte strings carry a 4-byte length first. A frame that is too long or does not decode ends
// the connection.

namespace mirelo::sim::wire {

// The longest frame body (kind byte and payload) either side accepts.
constexpr size_t kMaxFrameBytes = size_t{1} << 20;

enum class FrameKind : uint8_t {
    Hello = 1,        // client: the adapter's name
    Welcome = 2,      // server: 1 and "" when the host was opened, else 0 and the reason
    Call = 3,         // client: sequence number, CallId, arguments
    Answer = 4,       // server: the call's sequence number, its result, and its data
    Report = 5,       // server: one report of the host
    AdapterGone = 6,  // server: the adapter was pulled out; no payload
};

// The host's calls that cross the socket. The releases of report records and paired-device
// lists stay in the client, which owns its copies.
enum class CallId : uint8_t {
    Init = 1,
    StartWnd,
    Deinit,
    StartLEScan,
    StopLESearch,
    StopDeviceSearch,
    SetConnectionParams,
    Connect,
    CancelConnect,
    Cancel,
    Disconnect,
    UpdateConnectionParams,
    AcceptConnUpdate,
    ChangeSecurityLevel,
    SetEncryption,
    JustWorksResult,
    PasskeyNotificationResult,
    CancelBonding,
    Debond,
    GetPairedDeviceList,
    UpdatePairedDeviceList,
    DiscoverDatabase,
    ReadCharByHandle,
    WriteCfmCharByHandle,
    WriteConfiguration,
    DatabaseMayBeCached,
};

// A report's contents as values of their own, in the order of HostMessageContents: the
// receiver's copy of what the host sent.
using ReportRecord =
    std::variant<std::monostate, uint32_t, AdvertisingReport, ConnectConfirm, Disconnected,
                 PairingRemoved, JustWorksRequest, BondingResult, EncryptionResult,
                 ConnParamUpdateRequest, ConnParamsUpdated, PasskeyDisplay, DatabaseDiscovered,
                 ReadConfirm, WriteConfirm, ValueNotification>;
static_assert(std::variant_size_v<ReportRecord> == std::variant_size_v<HostMessageContents>);

void PutAddress(ByteWriter& out, const BleAddress& address);
BleAddress GetAddress(ByteReader& in);
void PutString(ByteWriter& out, const std::string& text);
std::string GetString(ByteReader& in);
void PutBytes(ByteWriter& out, std::span<const uint8_t> bytes);
std::vector<uint8_t> GetBytes(ByteReader& in);
void PutPairedDevice(ByteWriter& out, const PairedDeviceRecord& record);
PairedDeviceRecord GetPairedDevice(ByteReader& in);

// The payload of a Report frame.
std::vector<uint8_t> EncodeReport(uint32_t type, const HostMessageContents& contents);
// Reads a Report frame's payload; false when it is malformed or has bytes left over.
bool DecodeReport(std::span<const uint8_t> payload, uint32_t& type, ReportRecord& record);
// Keeps the record in `held` and answers the contents that point to it.
HostMessageContents HoldReport(HeldRecords& held, ReportRecord record);

}  // namespace mirelo::sim::wire

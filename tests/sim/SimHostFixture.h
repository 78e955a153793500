/*
 * Runs the simulated host under the connection manager on a manual event loop, with helpers that
 * build probe devices and turn what arrives into comparable text. Each host report goes through
 * the private Window callback, which appends a timestamped line to `timeline`, answers any passkey
 * display on the host, and only then forwards the report to the manager. Event-bus records are
 * described into `posted`. Host() is built lazily from `settings`, so settings must be changed
 * before its first use. StartTool must run before ConnectTo or Handle, since they use `ble`. Take
 * and TakePosted run the loop until idle before draining.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ble/BLEInterface.h"
#include "core/BleAddress.h"
#include "core/EventBus.h"
#include "core/ManualEventLoop.h"
#include "sim/FleetFile.h"
#include "sim/SimHost.h"
#include "sim/SimPeripheral.h"
#include "support/FakeAesLibrary.h"
#include "support/FakeUserPrompts.h"
#include "support/TempDir.h"

namespace mirelo::sim::test {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// A failed parse is a non-fatal failure that names the text, and the address is still returned as
// the parse left it.
inline BleAddress Addr(const char* text) {
    BleAddress address;
    EXPECT_TRUE(ParseAddressText(text, address)) << text;
    return address;
}

// Lowercase two-digit hex, space separated, in brackets: {0x01, 0x02} gives "[01 02]" and an empty
// vector gives "[]"; the 4-byte buffer holds a space, two digits and the terminator.
inline std::string Hex(const Bytes& bytes) {
    std::string text = "[";
    for (size_t i = 0; i < bytes.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", bytes[i]);
        text += byte;
    }
    return text + "]";
}

// A device model for tests: the database and the answers are the test's, and every call the
// host makes on it is written down.
class ProbeDevice : public DeviceModel {
public:
    std::vector<ServiceLayout> Services() const override { return services; }
    void OnConnected() override { calls.push_back("connected"); }
    void OnDisconnected() override { calls.push_back("disconnected"); }
    void OnEncrypted() override { calls.push_back("encrypted"); }
    // The call is recorded before onRead decides the answer, so `calls` lists every read; the
    // default answer is the single byte 0x2A, shown as "[2a]".
    AttResult OnRead(const CharRef& ch) override {
        calls.push_back("read " + Name(ch));
        if (onRead) return onRead(ch);
        AttResult result;
        result.value = {0x2A};
        return result;
    }
    // Without onWrite the answer is a default AttResult; the value is logged through Hex, e.g.
    // "write 2001 [01 02]".
    AttResult OnWrite(const CharRef& ch, const Bytes& value) override {
        calls.push_back("write " + Name(ch) + " " + Hex(value));
        return onWrite ? onWrite(ch, value) : AttResult{};
    }
    // Recorded before the hook runs, so the entry appears even when onConfigured is unset.
    void OnConfigured(const CharRef& ch, uint16_t value) override {
        calls.push_back("configured " + Name(ch) + " " + std::to_string(value));
        if (onConfigured) onConfigured(ch, value);
    }

    // Makes the protected Port() public so tests can notify, ask for parameter updates and query
    // the link state from the device side.
    DevicePort& port() { return Port(); }

    // Services() answers a copy of whatever this holds when it is called, so edits made after
    // AddProbe, such as setting needsEncryption, are seen by later calls.
    std::vector<ServiceLayout> services;
    std::function<AttResult(const CharRef&)> onRead;                 // default: the value [2a]
    std::function<AttResult(const CharRef&, const Bytes&)> onWrite;  // default: status 0
    std::function<void(const CharRef&, uint16_t)> onConfigured;
    Strings calls;

private:
    // Uses only the 16-bit UUID value, printed as four lowercase hex digits: 0x2001 gives "2001".
    static std::string Name(const CharRef& ch) {
        char text[8];
        std::snprintf(text, sizeof text, "%04x", ch.characteristic.value16);
        return text;
    }
};

// `properties` is a mask of PROP_ flags; no CCCD unless asked for.
inline CharacteristicLayout Char16(uint16_t uuid, uint8_t properties, bool hasCccd = false) {
    CharacteristicLayout characteristic;
    characteristic.uuid = BleUuid::From16(uuid);
    characteristic.properties = properties;
    characteristic.hasCccd = hasCccd;
    return characteristic;
}

inline CharRef Ref(uint16_t service, uint16_t characteristic) {
    return CharRef{BleUuid::From16(service), BleUuid::From16(characteristic)};
}

// Service 0x1111 with 0x2001 (read, write, notify; a CCCD and a user description) and 0x2002
// (read), then service 0x2222 with 0x2003 (write only).
inline std::vector<ServiceLayout> ProbeServices() {
    // The descriptor order fixes the handles the host hands out; the ATT tests rely on 3 for
    // 0x2001's value, 4 for its CCCD and 7 for 0x2002.
    CharacteristicLayout first = Char16(0x2001, PROP_READ | PROP_WRITE | PROP_NOTIFY, true);
    first.otherDescriptors.push_back(BleUuid::From16(0x2901));
    return {ServiceLayout{BleUuid::From16(0x1111), {first, Char16(0x2002, PROP_READ)}},
            ServiceLayout{BleUuid::From16(0x2222), {Char16(0x2003, PROP_WRITE)}}};
}

// The simulated host with the connection manager on top, on a manual loop. Everything the
// host reports is written into a timeline ("@60 WriteConfirm kind 45 status 0 handle 3"), and
// everything the manager posts on the event bus into `posted`. Like the controller, the window
// accepts every passkey display before the manager sees it.
class SimHostTest : public ::testing::Test {
protected:
    static constexpr const char* kAddressText = "00:02:5b:00:a5:a5";

    // The pairing store lives in the test's temporary directory, and bus posts are described into
    // `posted`.
    void SetUp() override {
        settings.pairingStoreFile = dir / "pairings.json";
        SetNotifyTarget(loop, [this](NotifyRecord& record) { posted.push_back(Describe(record)); });
    }
    // Runs pending tasks first so queued reports can be released before the count is checked; the
    // check only applies when a host was made.
    void TearDown() override {
        loop.RunUntilIdle();
        ClearNotifyTarget();
        if (host) {
            EXPECT_EQ(host->OutstandingRecords(), 0u) << "a report record was not released";
        }
    }

    // The host with `settings`, made at the first use.
    SimHost& Host() {
        // Resetting `host` and calling this again builds a new host from the current settings,
        // which is how the ATT test applies a new speed.
        if (!host) host = std::make_unique<SimHost>(loop, settings);
        return *host;
    }
    // Adds a probe device with ProbeServices() named "Probe" at kAddressText, advertising every 100
    // ms.
    ProbeDevice& AddProbe() { return AddProbe(Config()); }
    // The returned reference stays valid after the unique_ptr moves into the host, because moving
    // the pointer does not move the object.
    ProbeDevice& AddProbe(PeripheralConfig config) {
        auto model = std::make_unique<ProbeDevice>();
        model->services = ProbeServices();
        ProbeDevice& probe = *model;
        Host().AddDevice(std::move(config), std::move(model));
        return probe;
    }
    // Adds the device a fleet file would make of `entry` (a JSON object).
    void AddFromFleet(const std::string& entry) {
        // The entry is wrapped as the only element of "devices"; a failed ASSERT returns from this
        // helper only.
        Fleet fleet;
        std::string error;
        ASSERT_TRUE(FleetFile::Parse(R"({"devices": [)" + entry + "]}", "fleet", fleet, error))
            << error;
        // Takes the first parsed device, so `entry` must yield at least one.
        Host().AddDevice(std::move(fleet.devices[0].config), std::move(fleet.devices[0].model));
    }
    // A null `name` leaves config.name unset.
    static PeripheralConfig Config(const char* address = kAddressText, const char* name = "Probe") {
        PeripheralConfig config;
        config.address = Addr(address);
        if (name) config.name = name;
        return config;
    }

    // Makes the manager unless it exists and starts the host through it; answers Init's result.
    int StartTool() {
        // The manager is made once; the first hook answers true for any argument, and the second
        // counts close requests.
        if (!ble) {
            ble = std::make_unique<CBLEInterface>(
                Host(), aes, prompts,
                BleInterfaceHooks{[](bool) { return true; }, [this] { ++closeRequests; }});
        }
        // Reset so that after Init it holds the value from this start.
        messageId = 0;
        const int result = ble->Init(
            [this](uint32_t type, HostMessageContents contents) { Window(type, contents); },
            messageId, 0);
        // Lets the host's start-up reports reach Window before the result is returned.
        loop.RunUntilIdle();
        return result;
    }

    // Scans until the device was heard, then connects to it and waits until the database is
    // read (the manager in Connected).
    void ConnectTo(const char* address = kAddressText) {
        // Scans until the address is in the manager's device list, comparing with SameDevice.
        ASSERT_TRUE(ble->StartScan());
        ASSERT_TRUE(loop.RunUntil([&] {
            for (const auto& device : ble->Devices()) {
                if (SameDevice(device->address, Addr(address))) return true;
            }
            return false;
        }));
        ASSERT_TRUE(ble->Connect(Addr(address)));
        ASSERT_TRUE(loop.RunUntil([&] { return ble->State() == ConnectionState::Connected; }));
    }

    uint32_t ConnectionId() const { return ble->SelectedDevice()->connectionId; }
    // `cccd` selects the characteristic's CCCD handle instead of its value handle; needs a
    // selected device, so ConnectTo first.
    uint16_t Handle(uint16_t service, uint16_t characteristic, bool cccd = false) const {
        return ble->SelectedDevice()->FindCharacteristicHandle(
            BleUuid::From16(service), BleUuid::From16(characteristic), cccd);
    }

    // The timeline entries since the last take whose text starts with one of `kinds`
    // (all when none are given).
    Strings Take(std::initializer_list<const char*> kinds = {}) {
        // Each entry's text after the first space is matched as a prefix against each kind, so
        // "WriteConfirm" keeps "@580 WriteConfirm kind 46 ...". The whole timeline is cleared
        // afterwards, so entries filtered out are lost too.
        loop.RunUntilIdle();
        Strings taken;
        for (const auto& entry : timeline) {
            const std::string what = entry.substr(entry.find(' ') + 1);
            bool wanted = kinds.size() == 0;
            for (const char* kind : kinds) wanted = wanted || what.rfind(kind, 0) == 0;
            if (wanted) taken.push_back(entry);
        }
        timeline.clear();
        return taken;
    }
    Strings TakePosted() {
        loop.RunUntilIdle();
        // Cleared after the move because a moved-from vector is only in a valid but unspecified
        // state.
        auto taken = std::move(posted);
        posted.clear();
        return taken;
    }
    // Makes `request` and answers how long the first report of `kind` took to come (within
    // 20 s); UINT64_MAX when none came.
    uint64_t TimeTo(const char* kind, const std::function<void()>& request) {
        // Earlier entries are dropped first. The loop then always advances a full 20 s, and the
        // first match's time is parsed after '@' (stoull stops at the space). Start 1000 and
        // "@1013 WriteConfirm ..." give 13.
        Take();
        const uint64_t start = loop.Now();
        request();
        loop.AdvanceBy(20000);
        const Strings reports = Take({kind});
        return reports.empty() ? UINT64_MAX : std::stoull(reports[0].substr(1)) - start;
    }

    // "@<now> " for expected timeline entries.
    std::string At(uint64_t offset = 0) const {
        // Negative offsets wrap as unsigned and wrap back in the sum: At(-440) with now at 1000
        // gives "@560 ".
        return "@" + std::to_string(loop.Now() + offset) + " ";
    }

    ManualEventLoop loop;
    mirelo::test::TempDir dir;
    SimHostSettings settings;
    std::unique_ptr<SimHost> host;
    FakeAesLibrary aes;
    FakeUserPrompts prompts;
    std::unique_ptr<CBLEInterface> ble;
    // Filled in by Init through StartTool.
    uint32_t messageId = 0;  // from the last start
    // Counted by the second manager hook.
    int closeRequests = 0;
    Strings timeline;
    Strings posted;

private:
    // The report is logged before it is handled, so timeline order is arrival order; `host` exists
    // here because `ble` was built on Host().
    void Window(uint32_t type, HostMessageContents contents) {
        timeline.push_back("@" + std::to_string(loop.Now()) + " " + DescribeReport(type, contents));
        if (const auto* display = HostRecord<PasskeyDisplay>(contents); display) {
            // Answers the host with 1 for the displayed address, the acceptance the class comment
            // describes, before the manager sees the display.
            host->VornikBleHostPasskeyNotificationResult(1, display->address);
        }
        ble->HandleHostMessage(type, contents);
    }

    static std::string N(int64_t value) { return std::to_string(value); }

    // Each record type is tried in turn. A bare uint32_t is InitConfirm when type is 0 and
    // HostFailure otherwise. Anything left is named by type: 3 is ScanEnded, 15 is
    // ScanStateChanged, and any other is "type N".
    static std::string DescribeReport(uint32_t type, const HostMessageContents& contents) {
        if (const auto* value = std::get_if<uint32_t>(&contents)) {
            return (type == 0 ? "InitConfirm " : "HostFailure ") + N(*value);
        }
        if (const auto* r = HostRecord<AdvertisingReport>(contents)) {
            return "Advertising " + AddressToText(r->address) + " \"" + r->name.value_or("-") +
                   "\" flags " + N(r->flags) + " appearance " + N(r->appearance);
        }
        if (const auto* r = HostRecord<ConnectConfirm>(contents)) {
            return "ConnectConfirm status " + N(r->status) + " id " + N(r->connectionId);
        }
        if (const auto* r = HostRecord<Disconnected>(contents)) {
            return "Disconnected source " + N(r->source) + " reason " + N(r->reason);
        }
        if (const auto* r = HostRecord<PairingRemoved>(contents)) {
            return "PairingRemoved " + AddressToText(r->address);
        }
        if (const auto* r = HostRecord<JustWorksRequest>(contents)) {
            return "JustWorksRequest " + AddressToText(r->address);
        }
        if (const auto* r = HostRecord<BondingResult>(contents)) {
            return "BondingResult " + AddressToText(r->address) + " status " + N(r->status);
        }
        if (const auto* r = HostRecord<EncryptionResult>(contents)) {
            return "EncryptionResult status " + N(r->status);
        }
        if (const auto* r = HostRecord<ConnParamUpdateRequest>(contents)) {
            return "ConnParamUpdateRequest " + N(r->minInterval) + " " + N(r->maxInterval) + " " +
                   N(r->slaveLatency) + " " + N(r->supervisionTimeout) + " id " + N(r->requestId);
        }
        if (const auto* r = HostRecord<ConnParamsUpdated>(contents)) {
            return "ConnParamsUpdated " + N(r->interval) + " " + N(r->slaveLatency) + " " +
                   N(r->supervisionTimeout);
        }
        if (const auto* r = HostRecord<PasskeyDisplay>(contents)) {
            char passkey[16];
            // Six digits, zero padded: a passkey of 1234 prints as "001234".
            std::snprintf(passkey, sizeof passkey, "%06u", static_cast<unsigned>(r->passkey));
            return "PasskeyDisplay " + AddressToText(r->address) + " " + passkey;
        }
        if (const auto* r = HostRecord<DatabaseDiscovered>(contents)) {
            return "DatabaseDiscovered status " + N(r->status) + " services " +
                   N(static_cast<int64_t>(r->services.size()));
        }
        if (const auto* r = HostRecord<ReadConfirm>(contents)) {
            return "ReadConfirm status " + N(r->status) + " handle " + N(r->handle) + " " +
                   Hex(r->value);
        }
        if (const auto* r = HostRecord<WriteConfirm>(contents)) {
            return "WriteConfirm kind " + N(r->messageKind) + " status " + N(r->status) +
                   " handle " + N(r->handle);
        }
        if (const auto* r = HostRecord<ValueNotification>(contents)) {
            return "ValueNotification handle " + N(r->handle) + " " + Hex(r->value);
        }
        return type == 3 ? "ScanEnded" : type == 15 ? "ScanStateChanged" : "type " + N(type);
    }

    // A log record becomes its level name and text; any other record must be an EventRecord, or
    // std::get throws. Device entries add the quoted name and the address.
    static std::string Describe(const NotifyRecord& record) {
        if (const auto* log = std::get_if<LogRecord>(&record)) {
            return std::string(LogLevelName(log->level)) + " " + log->text;
        }
        const auto& event = std::get<EventRecord>(record);
        std::string text = EventCodeName(event.code);
        if (const auto* entry = std::get_if<DeviceEntry>(&event.data)) {
            text += " \"" + entry->name + "\" " + AddressToText(entry->address);
        }
        return text;
    }
};

}  // namespace mirelo::sim::test

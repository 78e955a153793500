/*
 * Gives the connection-manager tests a common harness: a CBLEInterface built on a fake host, fake
 * AES library and fake prompts, driven by a manual event loop that runs only when a test asks.
 * Everything the interface posts to the event bus is turned into one line of text in `posted`, and
 * two recording engines write the calls they get into the shared `journal`. Tests move the
 * interface forward with host reports (StartHost, Advertise, ConnectTo) and then compare the host
 * calls, postings and engine calls gathered since the last take. Settle drops all three so that
 * the next expectation sees only what follows.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ble/BLEInterface.h"
#include "core/EventBus.h"
#include "core/ManualEventLoop.h"
#include "support/FakeAesLibrary.h"
#include "support/FakeHost.h"
#include "support/FakeUserPrompts.h"
#include "support/SelfDispatchingInit.h"

namespace mirelo {

// Declared in namespace mirelo so that googletest finds it by argument-dependent lookup when an
// assertion such as ASSERT_EQ(ble.State(), ConnectionState::Idle) fails; it prints the state's
// numeric value.
inline void PrintTo(ConnectionState state, std::ostream* out) {
    *out << "state " << static_cast<uint32_t>(state);
}

}  // namespace mirelo

namespace mirelo::test {

// Builds an address from its three parts; `type` is 0 unless given.
inline BleAddress Address(uint16_t nap, uint8_t uap, uint32_t lap, uint8_t type = 0) {
    BleAddress address;
    address.type = type;
    address.nap = nap;
    address.uap = uap;
    address.lap = lap;
    return address;
}

// An engine that writes every call it gets into a journal shared with other engines.
class RecordingEngine : public IOTAObject {
public:
    // Holds `journal` by reference, so the vector must outlive the engine.
    RecordingEngine(std::string name, std::vector<std::string>& journal)
        : m_name(std::move(name)), m_journal(journal) {}

    void SetChallengeResponse(uint32_t on) override { Note("SetChallengeResponse " + N(on)); }
    bool Start() override {
        Note("Start");
        // Notes the call and then reports false, whatever the state.
        return false;
    }
    void Abort() override { Note("Abort"); }
    void OnCharacteristicValue(uint32_t type, const ValueNotification& record) override {
        Note("OnCharacteristicValue " + N(type) + " handle " + N(record.handle) + " " +
             FakeHost::Bytes(record.value.data(), record.value.size()));
    }
    void OnWriteConfirm(uint32_t type, const WriteConfirm& record) override {
        Note("OnWriteConfirm " + N(type) + " kind " + N(record.messageKind) + " status " +
             N(record.status) + " handle " + N(record.handle));
        // Runs after Note, so the journal lists this confirmation before anything the callback
        // triggers, such as a newly queued write.
        if (onWriteConfirm) onWriteConfirm(record);
    }
    void OnReadConfirm(uint32_t type, const ReadConfirm& record) override {
        Note("OnReadConfirm " + N(type) + " handle " + N(record.handle) + " " +
             FakeHost::Bytes(record.value.data(), record.value.size()));
    }
    void OnBondRemoved() override { Note("OnBondRemoved"); }
    uint32_t OnConnectionState(uint32_t state) override {
        Note("OnConnectionState " + N(state));
        if (onState) onState(state);
        // Notes the call, runs the hook and then returns 0.
        return 0;
    }
    void OnTimer() override { Note("OnTimer"); }

    // Run inside OnConnectionState and OnWriteConfirm, after the call was noted.
    std::function<void(uint32_t)> onState;
    std::function<void(const WriteConfirm&)> onWriteConfirm;

private:
    // Takes int64_t so that both uint32_t and uint16_t fields convert without narrowing before
    // they are printed in decimal.
    static std::string N(int64_t value) { return std::to_string(value); }
    void Note(const std::string& text) { m_journal.push_back(m_name + " " + text); }

    std::string m_name;
    std::vector<std::string>& m_journal;
};

// A connection manager on a fake host and a manual loop, with everything it posts on the
// event bus collected as text.
class BleInterfaceTest : public ::testing::Test {
protected:
    static constexpr uint32_t kConnection = 7;

    // The first hook records each dongle check's checkBusy argument and answers with `dongleOk`,
    // which a test can set to false before init. The second hook counts close requests.
    BleInterfaceTest()
        : ble(host, aes, prompts,
              BleInterfaceHooks{[this](bool checkBusy) {
                                    dongleChecks.push_back(checkBusy);
                                    return dongleOk;
                                },
                                [this] { ++closeRequests; }}) {}

    void SetUp() override {
        // Every record the interface posts is delivered through the loop and stored as Describe
        // text, so postings show up only after the loop runs.
        SetNotifyTarget(loop, [this](NotifyRecord& record) { posted.push_back(Describe(record)); });
    }

    void TearDown() override {
        // Runs the loop before the target is cleared, so that pending postings still land; then
        // checks that the fake host got back every record and paired-device list it handed out.
        loop.RunUntilIdle();
        ClearNotifyTarget();
        EXPECT_EQ(host.Outstanding(), 0u) << "a record or paired-device list was not released";
    }

    // Runs the loop and answers what was posted since the last take.
    std::vector<std::string> TakePosted() {
        loop.RunUntilIdle();
        // A moved-from vector is valid but its contents are unspecified, so clear() guarantees
        // that the next take starts empty.
        auto taken = std::move(posted);
        posted.clear();
        return taken;
    }
    std::vector<std::string> TakeJournal() {
        auto taken = std::move(journal);
        journal.clear();
        return taken;
    }
    // Forgets every call, posting and engine call so far.
    void Settle() {
        // TakePosted runs the loop first, so any host calls made while the loop drains are also
        // discarded by the TakeCalls that follows.
        TakePosted();
        host.TakeCalls();
        TakeJournal();
    }

    // Init and the host-ready report, everything settled afterwards.
    void StartHost() {
        // The host answers init with InitConfirm value 1, and only then is the interface expected
        // to be Idle.
        ASSERT_EQ(test::InitSelfDispatching(ble), 0);
        host.ReportValue(HostMessageType::InitConfirm, 1);
        Settle();
        ASSERT_EQ(ble.State(), ConnectionState::Idle);
    }

    void Advertise(const BleAddress& address, std::optional<std::string> name,
                   std::optional<uint16_t> appearance = std::nullopt) {
        AdvertisingReport report;
        report.address = address;
        report.name = std::move(name);
        // The appearance counts only when kAppearanceValid is set, so it is flagged only when the
        // caller passes one.
        if (appearance) {
            report.flags = AdvertisingReport::kAppearanceValid;
            report.appearance = *appearance;
        }
        host.Report(HostMessageType::AdvertisingReport, report);
        // Runs the loop so that the device list is updated before the caller looks at it.
        loop.RunUntilIdle();
    }

    // Lists the device unless it is listed, connects to it and reads `services` as its database;
    // settled in state Connected.
    void ConnectTo(const BleAddress& address, std::vector<ServiceRecord> services = {}) {
        const auto& listed = ble.Devices();
        // Advertises only when the device is not yet listed, so a test that advertised earlier
        // with its own name or appearance keeps that entry.
        if (std::none_of(listed.begin(), listed.end(),
                         [&](const auto& d) { return SameDevice(d->address, address); })) {
            Advertise(address, "Device");
        }
        ASSERT_TRUE(ble.Connect(address));
        // Status 0 on each report, with handle kConnection; this is why host calls in the tests
        // begin "(7, ".
        host.Report(HostMessageType::ConnectConfirm, ConnectConfirm{0, kConnection});
        host.Report(HostMessageType::DatabaseDiscovered,
                    DatabaseDiscovered{0, std::move(services)});
        Settle();
        ASSERT_EQ(ble.State(), ConnectionState::Connected);
    }

    // A log record becomes "LEVEL text". An event becomes its code name plus its payload: a device
    // entry adds the quoted name and address, an address adds the address, and a bool adds "
    // found" or " missing". Other payloads add nothing; for example, a failed encryption yields
    // just "EV_ENCRYPTION_FAILED".
    static std::string Describe(const NotifyRecord& record) {
        if (const auto* log = std::get_if<LogRecord>(&record)) {
            return std::string(LogLevelName(log->level)) + " " + log->text;
        }
        const auto& event = std::get<EventRecord>(record);
        std::string text = EventCodeName(event.code);
        if (const auto* entry = std::get_if<DeviceEntry>(&event.data)) {
            text += " \"" + entry->name + "\" " + AddressToText(entry->address);
        } else if (const auto* address = std::get_if<BleAddress>(&event.data)) {
            text += " " + AddressToText(*address);
        } else if (const auto* flag = std::get_if<bool>(&event.data)) {
            text += *flag ? " found" : " missing";
        }
        return text;
    }

    // Members are built in declaration order, so the loop exists before the host that takes it,
    // and the host, aes and prompts exist before `ble`. The journal exists before the engines that
    // hold it and is destroyed after them.
    ManualEventLoop loop;
    FakeHost host{loop};
    FakeAesLibrary aes;
    FakeUserPrompts prompts;
    bool dongleOk = true;
    std::vector<bool> dongleChecks;
    int closeRequests = 0;
    std::vector<std::string> posted;
    std::vector<std::string> journal;
    RecordingEngine engineA{"A", journal};
    RecordingEngine engineB{"B", journal};
    CBLEInterface ble;
};

}  // namespace mirelo::test

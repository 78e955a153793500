// The host's calls and reports across the socket, against a scripted host in the server.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "remote_host/HostServerThread.h"
#include "remote_host/ReportText.h"
#include "sim/RemoteHost.h"
#include "support/FakeHost.h"
#include "support/TempDir.h"

namespace mirelo::test {
namespace {

// A scripted host that says when it goes, and whether it was stopped before.
class ServedHost : public FakeHost {
public:
    // Keeps only a reference to the promise, so the promise must outlive the host; the fixture
    // declares hostGone before server, so the server thread ends first.
    ServedHost(EventLoop& loop, std::promise<bool>& gone) : FakeHost(loop), m_gone(gone) {}
    ~ServedHost() override {
        // Tells the test whether the host was stopped before it was destroyed: true only when the
        // last logged call is VornikBleHostDeinit, and false when nothing was called at all.
        m_gone.set_value(!Calls().empty() && Calls().back().op == "VornikBleHostDeinit");
    }
    // Answers true for connection 7 only, so the call test can tell an answer that crossed the
    // socket from a default: 7 gives true, 8 gives false.
    bool DatabaseMayBeCached(uint32_t connectionId) override { return connectionId == 7; }

private:
    std::promise<bool>& m_gone;
};

// Every field gets its own non-zero value, so a field lost or swapped on the wire changes what the
// tests compare.
BleAddress Address() {
    BleAddress address;
    address.type = 1;
    address.nap = 0x0002;
    address.uap = 0x5b;
    address.lap = 0x00a5a5;
    return address;
}

// The server's factory builds a ServedHost for adapter "sim0" only; the client side talks to it
// over the socket on the test's own loop.
class RemoteHostCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<HostServerThread>(
            [this](EventLoop& serverLoop,
                   const std::string& adapter) -> std::unique_ptr<MireloHost> {
                // Any other adapter gets no host, which is what the refusal test relies on.
                if (adapter != "sim0") return nullptr;
                auto served = std::make_unique<ServedHost>(serverLoop, hostGone);
                // Set on the server's thread when the client connects; it is read only through
                // OnHost, which runs on that same thread.
                host = served.get();
                return served;
            },
            dir.Path());
        std::string error;
        // Connecting names "sim0", so the factory above runs, and host is set before SetUp
        // returns.
        remote = sim::RemoteHost::Connect(loop, server->SocketPath(), "sim0", error);
        ASSERT_TRUE(remote) << error;
    }

    // Runs `task` on the server's thread against the host it serves.
    void OnHost(const std::function<void(ServedHost&)>& task) {
        // Invoke waits for the task, so references captured by `task` stay valid; host must
        // already be set by a successful Connect.
        server->Invoke([&](sim::HostServer&) { task(*host); });
    }

    // Brings the client to the state the report tests need: Init must answer FakeHost::kMessageId
    // and StartWnd must answer 1. The window turns each report into text and frees it at once, so
    // the client's outstanding count returns to zero. Taking the calls afterwards clears the
    // host's log, so later checks see only their own calls.
    void Start() {
        uint16_t ignored = 0;
        ASSERT_EQ(remote->VornikBleHostInit(0, 0, ignored), FakeHost::kMessageId);
        ASSERT_EQ(remote->VornikBleHostStartWnd([this](uint32_t type, HostMessageContents c) {
            reports.push_back(ReportText::Of(type, c));
            remote->VornikBleHostFreeMessageContents(type, c);
        }),
                  1);
        OnHost([](ServedHost& h) { h.TakeCalls(); });
    }

    TempDir dir;
    PollEventLoop loop;
    std::promise<bool> hostGone;
    ServedHost* host = nullptr;  // lives on the server's thread
    std::unique_ptr<HostServerThread> server;
    // Declared after server, so it is destroyed first: the client goes away while the server is
    // still running.
    std::unique_ptr<sim::RemoteHost> remote;
    std::vector<std::string> reports;
};

// Each case makes one call through the MireloHost interface of the remote and gives the text the
// host should log for it.
TEST_F(RemoteHostCallTest, EveryCallCrossesWithItsArgumentsAndItsAnswer) {
    const BleAddress a = Address();
    const std::string at = FakeHost::Addr(a);
    PairedDeviceRecord record;
    record.address = a;
    record.SetName("Tag \xc3\xbc");
    record.appearance = 961;
    const uint8_t data[] = {0x01, 0x02, 0xff};
    struct Case {
        std::function<int(MireloHost&)> call;
        std::string text;
    };
    const std::vector<Case> cases = {
        {[](MireloHost& h) {
             // Starts at 9, and the case answers -1 unless the remote resets it to 0, so the
             // output argument is checked as well as the result.
             uint16_t ignored = 9;
             const uint32_t id = h.VornikBleHostInit(3, -2, ignored);
             return ignored == 0 ? static_cast<int>(id) : -1;
         },
         "VornikBleHostInit(3, -2)"},
        {[](MireloHost& h) {
             return h.VornikBleHostStartWnd([](uint32_t, HostMessageContents) {});
         },
         "VornikBleHostStartWnd()"},
        {[](MireloHost& h) { return h.VornikBleHostStartLEScan(); }, "VornikBleHostStartLEScan()"},
        {[](MireloHost& h) { return h.VornikBleHostStopLESearch(); },
         "VornikBleHostStopLESearch()"},
        {[](MireloHost& h) { return h.VornikBleHostStopDeviceSearch(); },
         "VornikBleHostStopDeviceSearch()"},
        {[](MireloHost& h) {
             // 0xFFFF is expected to be logged as 65535, so this argument must cross without a
             // sign change.
             return h.VornikBleHostSetConnectionParams(0xFFFF, 48, 6, 12, 1, 500);
         },
         "VornikBleHostSetConnectionParams(65535, 48, 6, 12, 1, 500)"},
        {[&](MireloHost& h) { return h.VornikBleHostConnect(a); },
         "VornikBleHostConnect(" + at + ")"},
        {[](MireloHost& h) { return h.VornikBleHostCancelConnect(); },
         "VornikBleHostCancelConnect()"},
        {[](MireloHost& h) { return h.VornikBleHostCancel(); }, "VornikBleHostCancel()"},
        {[](MireloHost& h) { return h.VornikBleHostDisconnect(0x80000001); },
         "VornikBleHostDisconnect(2147483649)"},
        {[&](MireloHost& h) {
             // The 0xFFFF argument here is also expected as 65535.
             return h.VornikBleHostUpdateConnectionParams(a, 6, 8, 0, 300, 0xFFFF, 2);
         },
         "VornikBleHostUpdateConnectionParams(" + at + ", 6, 8, 0, 300, 65535, 2)"},
        {[](MireloHost& h) { return h.VornikBleHostAcceptConnUpdate(4, 77, -1); },
         "VornikBleHostAcceptConnUpdate(4, 77, -1)"},
        {[](MireloHost& h) { return h.VornikBleHostChangeSecurityLevel(1); },
         "VornikBleHostChangeSecurityLevel(1)"},
        {[](MireloHost& h) { return h.VornikBleHostSetEncryption(4, 2); },
         "VornikBleHostSetEncryption(4, 2)"},
        {[&](MireloHost& h) { return h.VornikBleHostJustWorksResult(a, 1, 0); },
         "VornikBleHostJustWorksResult(" + at + ", 1, 0)"},
        {[&](MireloHost& h) { return h.VornikBleHostPasskeyNotificationResult(0, a); },
         "VornikBleHostPasskeyNotificationResult(0, " + at + ")"},
        {[&](MireloHost& h) { return h.VornikBleHostCancelBonding(a); },
         "VornikBleHostCancelBonding(" + at + ")"},
        {[&](MireloHost& h) { return h.VornikBleHostDebond(a); },
         "VornikBleHostDebond(" + at + ")"},
        {[&](MireloHost& h) { return h.VornikBleHostUpdatePairedDeviceList(record); },
         "VornikBleHostUpdatePairedDeviceList(" + at + ", \"Tag \xc3\xbc\", 961)"},
        {[](MireloHost& h) { return h.VornikBleClientDiscoverDatabase(4); },
         "VornikBleClientDiscoverDatabase(4)"},
        {[](MireloHost& h) { return h.VornikBleClientReadCharByHandle(4, 0x2a); },
         "VornikBleClientReadCharByHandle(4, 42)"},
        {[&](MireloHost& h) { return h.VornikBleClientWriteCfmCharByHandle(4, 42, 0, 3, data); },
         "VornikBleClientWriteCfmCharByHandle(4, 42, 0, 3, [01 02 ff])"},
        {[](MireloHost& h) { return h.VornikBleClientWriteCfmCharByHandle(4, 42, 0, 0, nullptr); },
         "VornikBleClientWriteCfmCharByHandle(4, 42, 0, 0, [])"},
        {[](MireloHost& h) { return h.VornikBleClientWriteConfiguration(4, 13, 12, 1); },
         "VornikBleClientWriteConfiguration(4, 13, 12, 1)"},
    };
    // Incremented before each case, so the first case expects 41 and the next 42. Because every
    // answer differs, an answer paired with the wrong call fails.
    int answer = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The text up to the opening parenthesis, e.g. "VornikBleHostInit" from
        // "VornikBleHostInit(3, -2)".
        const std::string op = c.text.substr(0, c.text.find('('));
        ++answer;
        // Scripts the host's answer for this operation before the call is made.
        OnHost([&](ServedHost& h) { h.Answer(op, answer); });
        EXPECT_EQ(c.call(*remote), answer);
        std::vector<std::string> calls;
        // Taking the calls empties the log, so each case sees only its own call.
        OnHost([&](ServedHost& h) { calls = h.TakeCalls(); });
        EXPECT_EQ(calls, std::vector<std::string>{c.text});
    }

    // Deinit comes after the loop because it ends the host's work.
    remote->VornikBleHostDeinit();
    EXPECT_TRUE(remote->DatabaseMayBeCached(7));
    EXPECT_FALSE(remote->DatabaseMayBeCached(8));
    std::vector<std::string> calls;
    OnHost([&](ServedHost& h) { calls = h.TakeCalls(); });
    // Only Deinit is expected in the log, so the two DatabaseMayBeCached queries must add no
    // entry.
    EXPECT_EQ(calls, std::vector<std::string>{"VornikBleHostDeinit()"});
}

TEST_F(RemoteHostCallTest, PairedDeviceListCrossesAsACopyTheServerReleasesAtOnce) {
    PairedDeviceRecord first;
    first.address = Address();
    first.SetName("Mirelo Tag 1");
    first.appearance = 0x1234;
    PairedDeviceRecord unnamed;
    // Only the lap is set, and every other field keeps its default, so an empty name must cross as
    // empty.
    unnamed.address.lap = 0x010203;
    OnHost([&](ServedHost& h) { h.pairedDevices = {first, unnamed}; });

    uint16_t count = 0;
    PairedDeviceRecord* records = nullptr;
    ASSERT_EQ(remote->VornikBleHostGetPairedDeviceList(count, records), 1);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(records[0].Name(), "Mirelo Tag 1");
    EXPECT_EQ(records[0].appearance, 0x1234);
    EXPECT_TRUE(SameDevice(records[0].address, first.address));
    EXPECT_EQ(records[0].address.type, 1);
    EXPECT_EQ(records[1].Name(), "");
    EXPECT_EQ(records[1].address.lap, 0x010203u);
    // The client holds the whole list as one outstanding record until it is freed.
    EXPECT_EQ(remote->OutstandingRecords(), 1u);
    remote->VornikBleHostFreePairedDeviceList(records);
    EXPECT_EQ(remote->OutstandingRecords(), 0u);

    // Starts at 99, so a task that never ran cannot pass as zero.
    size_t serverHeld = 99;
    std::vector<std::string> calls;
    OnHost([&](ServedHost& h) {
        serverHeld = h.Outstanding();
        calls = h.TakeCalls();
        // Scripts the next list request to be refused.
        h.Answer("VornikBleHostGetPairedDeviceList", 0);
    });
    EXPECT_EQ(serverHeld, 0u);
    // The server has already freed its copy and logged the free, even though the client still held
    // the list until just above.
    EXPECT_EQ(calls, (std::vector<std::string>{"VornikBleHostGetPairedDeviceList()",
                                               "VornikBleHostFreePairedDeviceList()"}));
    // A refused list hands out nothing.
    count = 5;
    records = nullptr;
    EXPECT_EQ(remote->VornikBleHostGetPairedDeviceList(count, records), 0);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(remote->OutstandingRecords(), 0u);
}

TEST_F(RemoteHostCallTest, EveryReportCrossesWithEveryFieldAndIsReleasedOnBothSides) {
    Start();
    std::vector<std::string> expected;
    std::vector<std::function<void(ServedHost&)>> sends;
    // Records the expected text from a local copy and queues a send that captures the record by
    // value, so the record survives until the sends run on the server's thread.
    const auto add = [&]<class R>(HostMessageType type, R record) {
        expected.push_back(ReportText::Of(static_cast<uint32_t>(type), &std::as_const(record)));
        sends.push_back([type, record](ServedHost& h) { h.Report(type, record); });
    };
    // For reports that carry a bare number instead of a record.
    const auto value = [&](HostMessageType type, uint32_t v) {
        expected.push_back(ReportText::Of(static_cast<uint32_t>(type), v));
        sends.push_back([type, v](ServedHost& h) { h.ReportValue(type, v); });
    };
    BleAddress a = Address();
    // A reserved byte is set too, so the comparison catches an address that crosses field by field
    // instead of whole.
    a.reserved2[1] = 7;  // every byte of the address crosses
    BleUuid vendor;
    vendor.kind = BleUuid::KIND_128;
    // A 128-bit UUID with bytes 0xf0 to 0xff, each distinct, so any reordering shows.
    for (size_t i = 0; i < 16; ++i) vendor.value128[i] = static_cast<uint8_t>(0xf0 + i);

    value(HostMessageType::InitConfirm, 1);
    value(HostMessageType::HostFailure, 3);
    add(HostMessageType::AdvertisingReport,
        AdvertisingReport{a, AdvertisingReport::kAppearanceValid, "Mirelo \xe2\x9c\x93", 961});
    // An absent name and an empty name must arrive as different reports.
    add(HostMessageType::AdvertisingReport, AdvertisingReport{a, 0, std::nullopt, 0});
    add(HostMessageType::AdvertisingReport, AdvertisingReport{a, 0, "", 0});
    // This report carries no contents, so its expected text is built from the raw type with empty
    // contents.
    expected.push_back(ReportText::Of(3, {}));
    sends.push_back([](ServedHost& h) { h.ReportNothing(HostMessageType::ScanEnded); });
    add(HostMessageType::ConnectConfirm, ConnectConfirm{0x3e, 0xfffffffe});
    add(HostMessageType::Disconnected, Disconnected{2, 0x08});
    add(HostMessageType::PairingRemoved, PairingRemoved{a});
    add(HostMessageType::JustWorksRequest, JustWorksRequest{a});
    add(HostMessageType::BondingResult, BondingResult{a, 0x04});
    add(HostMessageType::EncryptionResult, EncryptionResult{0x06});
    add(HostMessageType::ConnParamUpdateRequest, ConnParamUpdateRequest{6, 12, 4, 600, 0xbeef});
    add(HostMessageType::ConnParamsUpdated, ConnParamsUpdated{6, 0, 3200});
    add(HostMessageType::PasskeyDisplay, PasskeyDisplay{a, 999999});
    // A nested database with an empty service, a vendor service ending at handle 0xffff, and
    // characteristics with and without descriptors.
    add(HostMessageType::DatabaseDiscovered,
        DatabaseDiscovered{
            0,
            {ServiceRecord{BleUuid::From16(0x1800), 1, 5, {}},
             ServiceRecord{vendor,
                           6,
                           0xffff,
                           {CharacteristicRecord{
                                vendor, 7, 8, 0x1a, {{BleUuid::From16(0x2902), 9}, {vendor, 10}}},
                            CharacteristicRecord{BleUuid::From16(0x2a19), 11, 12, 0x02, {}}}}}});
    add(HostMessageType::DatabaseDiscovered, DatabaseDiscovered{0x0a, {}});
    add(HostMessageType::ReadConfirm, ReadConfirm{0, 4, 12, {100, 0, 255}});
    add(HostMessageType::ReadConfirm, ReadConfirm{0x02, 4, 12, {}});
    add(HostMessageType::WriteConfirm, WriteConfirm{46, 0, 4, 13});
    // A 512-byte value, to check that a long payload crosses whole.
    add(HostMessageType::ValueNotification, ValueNotification{12, std::vector<uint8_t>(512, 0x5a)});
    // A type no host defines crosses as it is: the receiver decides what it means.
    add(static_cast<HostMessageType>(999), EncryptionResult{1});

    // All the sends run in one task on the server's thread, so the reports leave in the order they
    // were queued and compared.
    OnHost([&](ServedHost& h) {
        for (const auto& send : sends) send(h);
    });
    // Waits at most RunFor's default of 5000 ms for every report to arrive.
    ASSERT_TRUE(RunFor(loop, [&] { return reports.size() >= expected.size(); }));
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(remote->OutstandingRecords(), 0u);
    size_t serverHeld = 99;
    size_t released = 0;
    OnHost([&](ServedHost& h) {
        serverHeld = h.Outstanding();
        released = h.ReleasedTypes().size();
    });
    EXPECT_EQ(serverHeld, 0u);
    // Each report, including the bare-value and empty ones, must have been released exactly once
    // on the server's side.
    EXPECT_EQ(released, expected.size());
}

// The window keeps the reports instead of freeing them, so each one stays counted on the client
// until it is freed explicitly.
TEST_F(RemoteHostCallTest, RecordsStayHeldUntilTheWindowReleasesThem) {
    uint16_t ignored = 0;
    remote->VornikBleHostInit(0, 0, ignored);
    std::vector<std::pair<uint32_t, HostMessageContents>> kept;
    remote->VornikBleHostStartWnd(
        [&](uint32_t type, HostMessageContents c) { kept.emplace_back(type, c); });
    OnHost([](ServedHost& h) {
        h.Report(HostMessageType::ReadConfirm, ReadConfirm{0, 1, 2, {7}});
        h.Report(HostMessageType::ConnectConfirm, ConnectConfirm{0, 1});
    });
    ASSERT_TRUE(RunFor(loop, [&] { return kept.size() == 2; }));
    EXPECT_EQ(remote->OutstandingRecords(), 2u);
    // Checked for null before it is dereferenced on the next line.
    ASSERT_NE(HostRecord<ReadConfirm>(kept[0].second), nullptr);
    EXPECT_EQ(HostRecord<ReadConfirm>(kept[0].second)->value, std::vector<uint8_t>{7});
    for (const auto& [type, contents] : kept)
        remote->VornikBleHostFreeMessageContents(type, contents);
    EXPECT_EQ(remote->OutstandingRecords(), 0u);
}

TEST_F(RemoteHostCallTest, AClientThatGoesAwayHasItsHostStoppedAndDestroyed) {
    Start();
    auto gone = hostGone.get_future();
    // Destroying the remote closes its connection; the server should then deinit its host and
    // destroy it on the server's thread.
    remote.reset();
    // The promise is set by ServedHost's destructor; this waits up to 5 s for it.
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(gone.get()) << "the host was destroyed without VornikBleHostDeinit";
    size_t clients = 99;
    // The departed client must no longer be counted by the server.
    server->Invoke([&](sim::HostServer& s) { clients = s.ClientCount(); });
    EXPECT_EQ(clients, 0u);
}

TEST_F(RemoteHostCallTest, AnAdapterTheServerDoesNotHaveIsRefusedWithTheReason) {
    std::string error;
    // The factory gives no host for "hci9", and the error must name the adapter.
    EXPECT_EQ(sim::RemoteHost::Connect(loop, server->SocketPath(), "hci9", error), nullptr);
    EXPECT_NE(error.find("hci9"), std::string::npos) << error;
    error.clear();
    // No server listens at this path, and the error must name the path.
    EXPECT_EQ(sim::RemoteHost::Connect(loop, dir / "none.sock", "sim0", error), nullptr);
    EXPECT_NE(error.find("none.sock"), std::string::npos) << error;
}

}  // namespace
}  // namespace mirelo::test

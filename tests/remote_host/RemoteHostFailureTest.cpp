// Servers and clients that go away, stop answering, or send what does not decode.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "remote_host/HostServerThread.h"
#include "remote_host/RawSocket.h"
#include "remote_host/ReportText.h"
#include "sim/RemoteHost.h"
#include "support/FakeHost.h"
#include "support/TempDir.h"

namespace mirelo::test {
namespace {

// The expected text of the single report a client gets once its server is lost.
const std::string kLostCommunication = ReportText::Of(
    static_cast<uint32_t>(HostMessageType::HostFailure), sim::RemoteHost::kLostCommunication);

// A client with a window that keeps the text of every report.
struct Client {
    // May hold null if Connect failed; each test asserts on host before calling Start.
    explicit Client(std::unique_ptr<sim::RemoteHost> connected) : host(std::move(connected)) {}

    void Start() {
        uint16_t ignored = 0;
        // Any non-zero message id is accepted here, because the scripted server answers with its
        // own id.
        ASSERT_NE(host->VornikBleHostInit(0, 0, ignored), 0u);
        // The window frees each report at once, so OutstandingRecords falls back to zero after
        // each one.
        ASSERT_EQ(host->VornikBleHostStartWnd([this](uint32_t type, HostMessageContents c) {
            reports.push_back(ReportText::Of(type, c));
            host->VornikBleHostFreeMessageContents(type, c);
        }),
                  1);
    }

    std::unique_ptr<sim::RemoteHost> host;
    std::vector<std::string> reports;
};

TEST(RemoteHostFailureTest, AServerThatGoesAwayIsOneHostFailureAndRefusesLaterCalls) {
    TempDir dir;
    PollEventLoop loop;
    HostServerThread server(
        [](EventLoop& serverLoop, const std::string&) {
            return std::make_unique<FakeHost>(serverLoop);
        },
        dir.Path());
    std::string error;
    Client client(sim::RemoteHost::Connect(loop, server.SocketPath(), "sim0", error));
    ASSERT_TRUE(client.host) << error;
    client.Start();

    // Destroys the server on its own thread, which closes the client's connection.
    server.Stop();
    ASSERT_TRUE(RunFor(loop, [&] { return !client.reports.empty(); }));
    EXPECT_EQ(client.reports, std::vector<std::string>{kLostCommunication});
    // Once the connection is gone, calls answer 0 and queries answer false without reaching any
    // server.
    EXPECT_EQ(client.host->VornikBleHostStartLEScan(), 0);
    uint16_t count = 0;
    PairedDeviceRecord* records = nullptr;
    EXPECT_EQ(client.host->VornikBleHostGetPairedDeviceList(count, records), 0);
    EXPECT_FALSE(client.host->DatabaseMayBeCached(1));
    client.host->VornikBleHostDeinit();
    loop.RunUntil([] { return true; });
    // After Deinit there must still be only one report: the loss is reported once.
    EXPECT_EQ(client.reports.size(), 1u);
}

// A server played by the test: it welcomes the client, answers its start (Init and StartWnd),
// then sends `after` and keeps the connection open until the client closes it.
class ScriptedServer {
public:
    // Listening starts in the constructor, so the socket exists before the test connects to it.
    ScriptedServer(const std::filesystem::path& path, std::vector<uint8_t> after)
        : m_listener(RawSocket::Listen(path)) {
        m_thread = std::thread([this, after = std::move(after)] {
            RawSocket peer = m_listener.Accept();
            // The listener's Shutdown wakes Accept without a client, and the thread then ends
            // without playing its part.
            if (!peer.Valid()) return;
            peer.ReadFrame();  // Hello
            // The reply to the client's hello.
            peer.Send(Frame(2, std::vector<uint8_t>{1} + WireString("")));
            peer.ReadFrame();                                           // Init, sequence 1
            peer.Send(Frame(4, {1, 0, 0, 0, 0x01, 0x80, 0, 0, 0, 0}));  // 0x8001, ignored 0
            peer.ReadFrame();                                           // StartWnd, sequence 2
            // Answers the StartWnd call with 1, which Client::Start asserts.
            peer.Send(Frame(4, {2, 0, 0, 0, 1, 0, 0, 0}));
            // An empty `after` sends nothing, and the client's next call then goes unanswered.
            peer.Send(after);
            // Keeps the connection open for up to 30 s, so the client's failure must come from a
            // timeout or a bad frame, not from the socket closing.
            peer.ClosedByPeer(30000);
        });
    }
    ~ScriptedServer() {
        m_listener.Shutdown();  // a client that never came does not hold the test
        m_thread.join();
    }

private:
    RawSocket m_listener;
    std::thread m_thread;
};

TEST(RemoteHostFailureTest, AServerThatDoesNotAnswerInTimeHasFailed) {
    TempDir dir;
    PollEventLoop loop;
    ScriptedServer server(dir / "air.sock", {});
    std::string error;
    // A 100 ms limit for answers keeps the test short.
    Client client(sim::RemoteHost::Connect(loop, dir / "air.sock", "sim0", error,
                                           std::chrono::milliseconds(100)));
    ASSERT_TRUE(client.host) << error;
    client.Start();

    // The scripted server never answers this call, so it answers 0 once the 100 ms limit has
    // passed.
    EXPECT_EQ(client.host->VornikBleHostStartLEScan(), 0);
    ASSERT_TRUE(RunFor(loop, [&] { return !client.reports.empty(); }));
    EXPECT_EQ(client.reports, std::vector<std::string>{kLostCommunication});
    // Once the connection has failed, later calls are refused.
    EXPECT_EQ(client.host->VornikBleHostStopLESearch(), 0);
}

TEST(RemoteHostFailureTest, AFrameFromTheServerThatDoesNotDecodeEndsTheConnection) {
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
        {"longer than any frame", {0xff, 0xff, 0xff, 0x7f, 5}},
        {"empty", {0, 0, 0, 0}},
        {"unknown kind", Frame(99, {})},
        {"contents of no kind", Frame(5, {4, 0, 0, 0, 200})},
        {"record cut short", Frame(5, {4, 0, 0, 0, 3, 0})},
        {"bytes after the record", Frame(5, {4, 0, 0, 0, 0, 0xaa})},
        {"forged service count", Frame(5, {6, 1, 0, 0, 12, 0, 0, 0xff, 0xff, 0xff, 0xff})},
        {"forged value length", Frame(5, {10, 1, 0, 0, 15, 1, 0, 0xff, 0xff, 0xff, 0x0f})},
        {"answer without sequence", Frame(4, {1, 0})},
    };
    // Each case gets a fresh directory, loop and server. The client is declared last, so it is
    // destroyed first, which closes its connection and lets the scripted server's thread finish
    // before its join.
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        PollEventLoop loop;
        ScriptedServer server(dir / "air.sock", bytes);
        std::string error;
        Client client(sim::RemoteHost::Connect(loop, dir / "air.sock", "sim0", error));
        ASSERT_TRUE(client.host) << error;
        client.Start();
        ASSERT_TRUE(RunFor(loop, [&] { return !client.reports.empty(); }));
        EXPECT_EQ(client.reports, std::vector<std::string>{kLostCommunication});
        // A frame that fails to decode must leave no half-built record held by the client.
        EXPECT_EQ(client.host->OutstandingRecords(), 0u);
    }
}

TEST(RemoteHostFailureTest, AFrameFromAClientThatDoesNotDecodeEndsOnlyThatClient) {
    TempDir dir;
    HostServerThread server(
        [](EventLoop& serverLoop, const std::string&) {
            return std::make_unique<FakeHost>(serverLoop);
        },
        dir.Path());
    // A well-formed hello naming "sim0"; most cases send it first, so the fault comes after the
    // handshake.
    const auto hello = Frame(1, WireString("sim0"));
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
        {"call before hello", Frame(3, {1, 0, 0, 0, 4})},
        {"hello with bytes after the name", Frame(1, WireString("sim0") + std::vector<uint8_t>{0})},
        {"hello with a forged name length", Frame(1, {0xff, 0xff, 0, 0, 's'})},
        {"unknown call", hello + Frame(3, {1, 0, 0, 0, 200})},
        {"arguments cut short", hello + Frame(3, {1, 0, 0, 0, 8, 1, 2, 3})},
        {"bytes after the arguments", hello + Frame(3, {1, 0, 0, 0, 4, 9})},
        {"forged write length",
         hello + Frame(3, {1, 0, 0, 0, 24, 4, 0, 0, 0, 42, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff})},
        {"longer than any frame", hello + std::vector<uint8_t>{0xff, 0xff, 0xff, 0x7f}},
        {"empty frame", hello + std::vector<uint8_t>{0, 0, 0, 0}},
        {"unknown kind", hello + Frame(99, {})},
        {"second hello", hello + hello},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // Each case uses a new raw connection, and the server must close it within ClosedByPeer's
        // 5 s.
        RawSocket peer = RawSocket::Connect(server.SocketPath());
        ASSERT_TRUE(peer.Valid());
        ASSERT_TRUE(peer.Send(bytes));
        EXPECT_TRUE(peer.ClosedByPeer());
    }

    // The server goes on serving the clients that keep to the protocol.
    PollEventLoop loop;
    std::string error;
    Client client(sim::RemoteHost::Connect(loop, server.SocketPath(), "sim0", error));
    ASSERT_TRUE(client.host) << error;
    client.Start();
    // FakeHost's answer of 1 shows that a compliant client is still served after all the bad ones.
    EXPECT_EQ(client.host->VornikBleHostStartLEScan(), 1);
}

TEST(RemoteHostFailureTest, AClientThatStopsReadingIsCutOffWithoutHoldingTheOthers) {
    TempDir dir;
    std::promise<void> stuckGone;
    // Set on the server's thread by the factory, and read only inside Invoke tasks that run on
    // that thread.
    FakeHost* stuckHost = nullptr;  // lives on the server's thread
    struct GoneHost : FakeHost {
        GoneHost(EventLoop& loop, std::promise<void>& gone) : FakeHost(loop), m_gone(gone) {}
        ~GoneHost() override { m_gone.set_value(); }
        std::promise<void>& m_gone;
    };
    HostServerThread server(
        [&](EventLoop& serverLoop, const std::string& adapter) -> std::unique_ptr<MireloHost> {
            // Any adapter other than "stuck" gets a plain FakeHost.
            if (adapter != "stuck") return std::make_unique<FakeHost>(serverLoop);
            auto host = std::make_unique<GoneHost>(serverLoop, stuckGone);
            stuckHost = host.get();
            return host;
        },
        dir.Path());
    PollEventLoop loop;
    std::string error;
    Client reading(sim::RemoteHost::Connect(loop, server.SocketPath(), "sim0", error));
    ASSERT_TRUE(reading.host) << error;
    reading.Start();

    // Starts its host, then never reads again.
    RawSocket stuck = RawSocket::Connect(server.SocketPath());
    // Hello, Init and StartWnd are written by hand, and nothing is ever read back.
    ASSERT_TRUE(stuck.Send(Frame(1, WireString("stuck")) +
                           Frame(3, {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}) +  // Init
                           Frame(3, {2, 0, 0, 0, 2})));                         // StartWnd
    bool started = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls through Invoke for up to 5 s until the stuck host has logged its two calls, Init and
    // StartWnd.
    while (!started && std::chrono::steady_clock::now() < until) {
        server.Invoke(
            [&](sim::HostServer&) { started = stuckHost && stuckHost->Calls().size() == 2; });
    }
    ASSERT_TRUE(started);
    // Far more than the socket holds: the server's sends to it stall.
    server.Invoke([&](sim::HostServer&) {
        // 64 notifications of 65536 bytes each, 4 MiB in all.
        for (int i = 0; i < 64; ++i) {
            stuckHost->Report(HostMessageType::ValueNotification,
                              ValueNotification{1, std::vector<uint8_t>(65536, 0x55)});
        }
    });
    // The other client's call is still answered while the server's sends to the stuck socket
    // stall.
    EXPECT_EQ(reading.host->VornikBleHostStartLEScan(), 1);
    // The stuck client is cut off, which destroys its host within 5 s.
    EXPECT_EQ(stuckGone.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The reading client has a host of its own, so none of the stuck host's reports reach it.
    EXPECT_TRUE(reading.reports.empty());
}

}  // namespace
}  // namespace mirelo::test

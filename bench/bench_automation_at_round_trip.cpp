// Round trips over loopback TCP: the client sends a command and waits for its reply line.
// "AT+RESET" needs nothing of the controller, so it costs the server's receive, dispatch,
// automation-log check and reply, plus two trips through the kernel. "AT+CANCEL_CONNECTING"
// is handed to the controller on the tool's running loop (on a thread of its own here, as
// the main thread is in the tool) and back, as every command that acts on the window is: Qt's
// loop of the window and the poll loop of --headless.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "app/OTAUpdateToolDlg.h"
#include "automation/AtServer.h"
#include "core/ManualEventLoop.h"
#include "platform/DlopenAesLibrary.h"
#include "platform/FileInstanceLock.h"
#include "platform/HeadlessPrompts.h"
#include "platform/PollEventLoop.h"
#include "platform/QtEventLoop.h"
#include "platform/QtSettingsStore.h"
#include "platform/SystemWallClock.h"
#include "sim/SimDongle.h"
#include "sim/SimHost.h"

namespace {

using namespace mirelo;

// A controller that is never initialised (none of its seams is used) and the AT server on a
// free port of 127.0.0.1 with it as the target, on `loop`.
struct Tool {
    explicit Tool(EventLoop& on) : loop(on) { server.StartAtServer(dlg); }
    ~Tool() { server.StopAtServer(); }  // before the controller goes

    EventLoop& loop;
    sim::SimHost host{loop, sim::SimHostSettings{}};
    sim::SimDongle dongle{loop, sim::SimDongle::Settings{}};
    DlopenAesLibrary aes;
    HeadlessPrompts prompts{loop, std::cerr};
    QtSettingsStore settings;
    FileInstanceLock lock;
    SystemWallClock clock;
    CAtServer server{loop, prompts, clock, AtServerOptions{0, "127.0.0.1"}};
    COTAUpdateToolDlg dlg{AppServices{loop, host, aes, dongle, prompts, settings, lock, clock},
                          "3.0.0.5"};
};

// Connects to the AT server on `port`; -1 when that fails.
int Connect(uint16_t port) {
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        return -1;
    }
    return client;
}

// Sends `command` once per iteration and waits for the end of its reply line; reports the
// median of the single round trips besides the mean the benchmark gives.
void RoundTrips(benchmark::State& state, uint16_t port, const std::string& command) {
    const int client = Connect(port);
    if (client < 0) {
        state.SkipWithError("cannot connect to the AT server");
        return;
    }
    char reply[64];
    std::vector<double> roundTripsUs;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ::send(client, command.data(), command.size(), 0);
        for (size_t got = 0; got == 0 || reply[got - 1] != '\n';) {
            const ssize_t n = ::recv(client, reply + got, sizeof reply - got, 0);
            if (n <= 0) {
                state.SkipWithError("the AT server closed the connection");
                break;
            }
            got = (got + static_cast<size_t>(n)) % sizeof reply;
        }
        benchmark::DoNotOptimize(reply);
        roundTripsUs.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    ::close(client);
    if (roundTripsUs.empty()) return;
    const auto middle = roundTripsUs.begin() + static_cast<ptrdiff_t>(roundTripsUs.size() / 2);
    std::nth_element(roundTripsUs.begin(), middle, roundTripsUs.end());
    state.counters["median_us"] = *middle;
}

void BM_AtResetRoundTrip(benchmark::State& state) {
    ManualEventLoop loop;
    Tool tool(loop);
    RoundTrips(state, tool.server.Port(), "AT+RESET");
}
BENCHMARK(BM_AtResetRoundTrip)->UseRealTime();

template <class Loop>
void BM_AtCancelConnectingThroughTheLoop(benchmark::State& state) {
    // The tool lives on its loop's thread: built, run until told to stop, and taken down there.
    std::promise<uint16_t> port;
    std::promise<Loop*> running;
    std::atomic<bool> stop{false};
    std::thread loopThread([&] {
        int argc = 1;
        char name[] = "bench";
        char* argv[] = {name, nullptr};
        QCoreApplication application(argc, argv);
        Loop loop;
        {
            Tool tool(loop);
            port.set_value(tool.server.Port());
            running.set_value(&loop);
            loop.RunUntil([&] { return stop.load(); });
        }
    });
    const uint16_t serverPort = port.get_future().get();
    Loop* loop = running.get_future().get();
    RoundTrips(state, serverPort, "AT+CANCEL_CONNECTING");
    loop->Post([&] { stop = true; });
    loopThread.join();
}
BENCHMARK_TEMPLATE(BM_AtCancelConnectingThroughTheLoop, QtEventLoop)->UseRealTime();
BENCHMARK_TEMPLATE(BM_AtCancelConnectingThroughTheLoop, PollEventLoop)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

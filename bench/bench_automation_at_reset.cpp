// Round trip of "AT+RESET" over loopback TCP: the client sends the command and waits for the
// "OK" line. The command needs nothing of the controller, so this is the cost of the server's
// receive, dispatch, automation-log check and reply, plus two trips through the kernel.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <vector>

#include "app/OTAUpdateToolDlg.h"
#include "automation/AtServer.h"
#include "core/ManualEventLoop.h"
#include "platform/DlopenAesLibrary.h"
#include "platform/FileInstanceLock.h"
#include "platform/HeadlessPrompts.h"
#include "platform/QtSettingsStore.h"
#include "platform/SystemWallClock.h"
#include "sim/SimDongle.h"
#include "sim/SimHost.h"

namespace {

using namespace mirelo;

// A controller that is never initialised (none of its seams is used) and the AT server on a
// free port of 127.0.0.1 with it as the target.
struct Tool {
    Tool() { server.StartAtServer(dlg); }
    ~Tool() { server.StopAtServer(); }  // before the controller goes

    ManualEventLoop loop;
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

void BM_AtResetRoundTrip(benchmark::State& state) {
    Tool tool;
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(tool.server.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        state.SkipWithError("cannot connect to the AT server");
        return;
    }
    static constexpr char kCommand[] = "AT+RESET";
    char reply[16];
    std::vector<double> roundTripsUs;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ::send(client, kCommand, sizeof kCommand - 1, 0);
        size_t got = 0;
        while (got < 3) {
            const ssize_t n = ::recv(client, reply + got, sizeof reply - got, 0);
            if (n <= 0) {
                state.SkipWithError("the AT server closed the connection");
                break;
            }
            got += static_cast<size_t>(n);
        }
        benchmark::DoNotOptimize(reply);
        roundTripsUs.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    ::close(client);
    // The median of the single round trips, besides the mean the benchmark reports.
    const auto middle = roundTripsUs.begin() + static_cast<ptrdiff_t>(roundTripsUs.size() / 2);
    std::nth_element(roundTripsUs.begin(), middle, roundTripsUs.end());
    state.counters["median_us"] = *middle;
}
BENCHMARK(BM_AtResetRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

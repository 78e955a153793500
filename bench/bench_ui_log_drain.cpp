// The log box of the window under a burst: 50,000 status lines reach a log box that already
// holds the controller's trimming limit of lines, in the batches the 100 ms drain tick
// delivers. Each iteration is one tick: the lines appended at the end and the oldest lines
// deleted at the front, as the dialog model tells the view. Target: no tick above 16 ms.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <string>

#include "ui/LogBoxView.h"

namespace {

using namespace mirelo;

constexpr int kBurstLines = 50000;
constexpr int kFullBoxLines = 24000;
const std::string kLine = "09:05:04 Status: Data Transfer progress: 42.00% (a status line)\n";

QApplication& App() {
    static int argc = 1;
    static char name[] = "bench_ui_log_drain";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

// One drain tick with state.range(0) lines; the box stays at its full line count.
void BM_LogBoxDrainTick(benchmark::State& state) {
    App();
    const int perTick = static_cast<int>(state.range(0));
    LogBoxView box(nullptr);
    box.resize(620, 220);
    box.show();
    std::string full;
    for (int i = 0; i < kFullBoxLines; ++i) full += kLine;
    box.AppendText(full);
    std::string batch;
    for (int i = 0; i < perTick; ++i) batch += kLine;
    double longestMs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        box.AppendText(batch);
        box.DeleteFront(batch.size());
        QCoreApplication::processEvents();  // the repaint the tick causes
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        longestMs = std::max(longestMs, took.count());
    }
    state.counters["longest_tick_ms"] = longestMs;
    state.counters["box_lines"] = box.document()->blockCount();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * perTick);
}

BENCHMARK(BM_LogBoxDrainTick)
    ->ArgNames({"lines_per_tick"})
    ->Arg(500)
    ->Iterations(kBurstLines / 500)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogBoxDrainTick)
    ->ArgNames({"lines_per_tick"})
    ->Arg(kBurstLines)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

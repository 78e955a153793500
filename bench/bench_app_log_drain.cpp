// The status log under a burst: 50,000 log records handled by the controller and drained into
// a log box that already holds 24,000 lines, the count at which every drain trims it. Each
// iteration is one 100 ms drain tick with the records that arrived since the last one.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "app/OTAUpdateToolDlg.h"
#include "core/EventBus.h"
#include "core/ManualEventLoop.h"
#include "sim/SimDongle.h"
#include "sim/SimHost.h"

namespace {

using namespace mirelo;

constexpr int kBurstRecords = 50000;
constexpr size_t kFullBoxLines = 24000;

// Settings, lock, prompts and clock that ask nothing of the machine.
class NoSettings : public SettingsStore {
public:
    bool OpenKey(const std::string&) override { return false; }
    void CloseKey() override {}
    std::optional<uint32_t> ReadNumber(const std::string&) override { return std::nullopt; }
    std::optional<std::string> ReadString(const std::string&, size_t) override {
        return std::nullopt;
    }
    void WriteNumber(const std::string&, uint32_t) override {}
    void WriteString(const std::string&, const std::string&) override {}
};
class NoLock : public InstanceLock {
public:
    bool Acquire(const std::string&) override { return true; }
};
class SilentPrompts : public UserPrompts {
public:
    void ShowMessage(const std::string&, const std::string&, PromptIcon) override {}
    bool AskYesNo(const std::string&, const std::string&, PromptIcon) override { return true; }
    std::optional<std::string> OpenFile(const std::vector<FileFilter>&) override {
        return std::nullopt;
    }
    PromptResult ShowPasskey(const std::string&, const std::string&) override { return PromptResult::Cancel; }
    void ClosePasskey(PromptResult) override {}
    void ShowAbout(const std::string&, const std::string&) override {}
};
class FixedClock : public WallClock {
public:
    LocalTime Now() const override { return LocalTime{2026, 3, 7, 9, 5, 4, 0}; }
};
class NoAes : public AesLibrary {
public:
    EncryptBlockFn Load(const std::string&) override { return nullptr; }
};

// A started controller on an empty simulated radio whose log box holds 24,000 lines.
struct Tool {
    Tool() {
        dlg.OnInitDialog();
        loop.AdvanceBy(200);
        std::string lines;
        for (size_t i = dlg.Model().Log().LineCount(); i < kFullBoxLines; ++i) {
            lines += "09:05:04 Status: Data Transfer progress: 42.00% (earlier line)\n";
        }
        dlg.Model().AppendLog(lines);
    }

    ManualEventLoop loop;
    sim::SimHost host{loop, sim::SimHostSettings{}};
    sim::SimDongle dongle{loop, sim::SimDongle::Settings{}};
    NoAes aes;
    SilentPrompts prompts;
    NoSettings settings;
    NoLock lock;
    FixedClock clock;
    COTAUpdateToolDlg dlg{AppServices{loop, host, aes, dongle, prompts, settings, lock, clock},
                          "3.0.0.5"};
};

// One drain tick after `perTick` records (state.range(0)); the burst's 50,000 records take
// 50,000 / perTick ticks. Posting the records is the sender's cost and is never timed; the
// handling of the records is timed with the tick when state.range(1) is 1, and left out
// (the drain alone) when it is 0.
void BM_LogDrainTick(benchmark::State& state) {
    const int perTick = static_cast<int>(state.range(0));
    const bool timeHandling = state.range(1) == 1;
    Tool tool;
    int posted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < perTick; ++i, ++posted) {
            PostLog("Data Transfer progress: " + std::to_string(posted % 100) + ".00%", LOG_STATUS);
        }
        if (timeHandling) state.ResumeTiming();
        tool.loop.RunUntilIdle();  // the records are handled as they arrive
        if (!timeHandling) state.ResumeTiming();
        tool.loop.AdvanceBy(100);  // the drain tick
    }
    state.counters["box_lines"] = static_cast<double>(tool.dlg.Model().Log().LineCount());
    state.SetItemsProcessed(static_cast<int64_t>(posted));
}

BENCHMARK(BM_LogDrainTick)
    ->ArgNames({"records_per_tick", "with_handling"})
    ->Args({500, 0})
    ->Args({500, 1})
    ->Iterations(kBurstRecords / 500)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogDrainTick)
    ->ArgNames({"records_per_tick", "with_handling"})
    ->Args({kBurstRecords, 0})
    ->Args({kBurstRecords, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

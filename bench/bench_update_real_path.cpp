// A whole `update` of each method as the tool runs it: the one-shot runner with its progress
// and log handling, the controller, the connection manager, the engine and the simulated
// radio at speed 1, on virtual time. The figure is the CPU time per acknowledged write
// (counter "write": its inverted rate), which the host's share of a real run costs.
// The same upgrades on the poll loop in real time (15 ms a write) add what virtual time
// leaves out: a wake-up per answer and the caches it finds cold. Next to them, the poll loop
// alone waking every 15 ms for nothing gives the machine's floor under any such figure.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>
#include <type_traits>

#include "app/FixedWallClock.h"
#include "app/MemoryInstanceLock.h"
#include "app/MemorySettingsStore.h"
#include "app/OTAUpdateToolDlg.h"
#include "app/OneShotUpdate.h"
#include "core/ManualEventLoop.h"
#include "image/SampleImage.h"
#include "platform/PollEventLoop.h"
#include "sim/SimRadio.h"
#include "support/FakeAesLibrary.h"
#include "support/FakeUserPrompts.h"
#include "support/TempDir.h"

namespace {

using namespace mirelo;

// Takes what `update` writes to its error stream and drops it, as a terminal would show it.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The built-in fleet on a loop (manual: virtual time; poll: real time) and a controller
// started on it, as `update` builds them, with in-memory settings and the project's key
// database.
template <class Loop>
class Tool {
public:
    Tool() {
        sim::SimOptions options;
        options.dataDirectory = m_dir / "data";
        std::string error;
        m_radio = sim::SimRadio::Create(m_loop, options, error);
        AppServices services{m_loop,    m_radio->Host(), m_aes,          m_radio->Dongle(),
                             m_prompts, m_settings,      m_instanceLock, m_clock};
        services.logDirectory = m_dir.Path();
        services.workingCopy = m_dir / "OTATmp.Img";
        services.keyDatabase = MIRELO_KEY_DATABASE;
        m_dlg = std::make_unique<COTAUpdateToolDlg>(services, "3, 0, 0, 5");
        m_radio->Dongle().SetDeviceChangeHandler(
            [this](uint32_t code) { m_dlg->OnDeviceChange(code); });
        m_ready = m_dlg->OnInitDialog();
        RunFor(200);
    }
    ~Tool() { m_dlg.reset(); }

    bool Ready() const { return m_ready && !m_dlg->HardwareNotReady(); }
    std::string Write(const std::string& name, const std::string& content) {
        return m_dir.Write(name, content).string();
    }

    // Upgrades `device` with `image`; the exit status.
    int Update(const std::string& device, const std::string& image) {
        NullBuffer discard;
        std::ostream err(&discard);
        UpdateRequest request;
        request.image = image;
        request.device = device;
        request.scanSeconds = 3;
        return OneShotUpdate(*m_dlg, m_loop, OneShotOutput{err}).Run(request);
    }

private:
    void RunFor(uint32_t ms) {
        if constexpr (std::is_same_v<Loop, ManualEventLoop>) {
            m_loop.AdvanceBy(ms);
        } else {
            bool due = false;
            m_loop.SetTimer(kStartTimerId, ms, [&due] { due = true; });
            m_loop.RunUntil([&due] { return due; });
            m_loop.KillTimer(kStartTimerId);
        }
    }

    static constexpr uint32_t kStartTimerId = 0xBE4C;
    test::TempDir m_dir;
    Loop m_loop;
    FakeAesLibrary m_aes;
    FakeUserPrompts m_prompts;
    test::MemorySettingsStore m_settings;
    std::set<std::string> m_heldLocks;
    test::MemoryInstanceLock m_instanceLock{m_heldLocks};
    test::FixedWallClock m_clock;
    std::unique_ptr<sim::SimRadio> m_radio;
    std::unique_ptr<COTAUpdateToolDlg> m_dlg;
    bool m_ready = false;
};

// One whole upgrade per iteration on a fresh tool (built outside the timing) with an image
// of `words` words, sent in writes of `bytesPerWrite`.
template <class Loop>
void RunUpdates(benchmark::State& state, const std::string& device, const std::string& image,
                int64_t bytesPerWrite) {
    const int64_t words = state.range(0);
    const std::string content = image == "eeprom"
                                    ? SampleImage::Eeprom(static_cast<uint32_t>(words), 1)
                                    : SampleImage::Flash(static_cast<uint32_t>(words), 2);
    for (auto _ : state) {
        state.PauseTiming();
        auto tool = std::make_unique<Tool<Loop>>();
        const std::string path = tool->Write("image.xuv", content);
        if (!tool->Ready()) state.SkipWithError("the tool did not start");
        state.ResumeTiming();
        if (tool->Update(device, path) != 0) state.SkipWithError("the upgrade failed");
        state.PauseTiming();
        tool.reset();
        state.ResumeTiming();
    }
    state.counters["write"] = benchmark::Counter(
        static_cast<double>((2 * words + bytesPerWrite - 1) / bytesPerWrite),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_UpdateBootloader(benchmark::State& state) {
    RunUpdates<ManualEventLoop>(state, "Mirelo Tag 1", "eeprom", OneShotUpdate::kBytesPerWrite);
}
BENCHMARK(BM_UpdateBootloader)->Arg(32768)->Unit(benchmark::kMillisecond);

void BM_UpdateVmUpgrade(benchmark::State& state) {
    RunUpdates<ManualEventLoop>(state, "Mirelo Headset", "flash", 12);
}
BENCHMARK(BM_UpdateVmUpgrade)->Arg(32768)->Unit(benchmark::kMillisecond);

// Real time: one iteration each (12 s and 20 s), the CPU of the whole process.
void BM_UpdateBootloaderRealTime(benchmark::State& state) {
    RunUpdates<PollEventLoop>(state, "Mirelo Tag 1", "eeprom", OneShotUpdate::kBytesPerWrite);
}
BENCHMARK(BM_UpdateBootloaderRealTime)
    ->Arg(8192)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

void BM_UpdateVmUpgradeRealTime(benchmark::State& state) {
    RunUpdates<PollEventLoop>(state, "Mirelo Headset", "flash", 12);
}
BENCHMARK(BM_UpdateVmUpgradeRealTime)
    ->Arg(8192)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

// The poll loop with one timer every 15 ms and nothing else to do: the CPU of a wake-up
// (counter "wake"), which every acknowledged write of a real run costs at least.
void BM_LoopWakeUp(benchmark::State& state) {
    const int64_t wakeUps = state.range(0);
    for (auto _ : state) {
        PollEventLoop loop;
        int64_t ticks = 0;
        loop.SetTimer(1, 15, [&ticks] { ++ticks; });
        loop.RunUntil([&] { return ticks == wakeUps; });
    }
    state.counters["wake"] = benchmark::Counter(
        static_cast<double>(wakeUps),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoopWakeUp)
    ->Arg(800)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

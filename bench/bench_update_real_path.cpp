// A whole `update` of each method as the tool runs it: the one-shot runner with its progress
// and log handling, the controller, the connection manager, the engine and the simulated
// radio at speed 1, on virtual time. The figure is the CPU time per acknowledged write
// (counter "write": its inverted rate), which the host's share of a real run costs.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>

#include "app/FixedWallClock.h"
#include "app/MemoryInstanceLock.h"
#include "app/MemorySettingsStore.h"
#include "app/OTAUpdateToolDlg.h"
#include "app/OneShotUpdate.h"
#include "core/ManualEventLoop.h"
#include "image/SampleImage.h"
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

// The built-in fleet on a manual loop and a controller started on it, as `update` builds
// them, with in-memory settings and the project's key database.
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
        m_loop.AdvanceBy(200);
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
    test::TempDir m_dir;
    ManualEventLoop m_loop;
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
void RunUpdates(benchmark::State& state, const std::string& device, const std::string& image,
                int64_t bytesPerWrite) {
    const int64_t words = state.range(0);
    const std::string content = image == "eeprom"
                                    ? SampleImage::Eeprom(static_cast<uint32_t>(words), 1)
                                    : SampleImage::Flash(static_cast<uint32_t>(words), 2);
    for (auto _ : state) {
        state.PauseTiming();
        auto tool = std::make_unique<Tool>();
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
    RunUpdates(state, "Mirelo Tag 1", "eeprom", OneShotUpdate::kBytesPerWrite);
}
BENCHMARK(BM_UpdateBootloader)->Arg(32768)->Unit(benchmark::kMillisecond);

void BM_UpdateVmUpgrade(benchmark::State& state) {
    RunUpdates(state, "Mirelo Headset", "flash", 12);
}
BENCHMARK(BM_UpdateVmUpgrade)->Arg(32768)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

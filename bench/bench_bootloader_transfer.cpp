// Host-side cost of the bootloader method's image transfer: the engine, the connection
// manager and the simulated host together, with no simulated link latency, sending a 256 KiB
// raw image. The figure is the time per acknowledged 20-byte chunk (target: 7.5 us, a
// thousandth of the 7.5 ms connection interval the transfer runs at).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "ble/BLEInterface.h"
#include "core/EventBus.h"
#include "core/ManualEventLoop.h"
#include "engine/bootloader/VornikOTA.h"
#include "image/ImageFileHandler.h"
#include "image/SampleImage.h"
#include "sim/BootloaderDevice.h"
#include "sim/SimHost.h"

namespace {

using namespace mirelo;

constexpr uint32_t kImageBytes = 256 * 1024;
// Ceiling division, so a partial last chunk still counts as one acknowledged chunk.
constexpr int64_t kChunks = (kImageBytes + CVornikOTA::kChunkSize - 1) / CVornikOTA::kChunkSize;

// Answers null for any library name, so the connection manager gets no AES routine.
class NoAes : public AesLibrary {
public:
    EncryptBlockFn Load(const std::string&) override { return nullptr; }
};

// Declines every question and cancels any passkey prompt, so nothing waits on a user.
class SilentPrompts : public UserPrompts {
public:
    void ShowMessage(const std::string&, const std::string&, PromptIcon) override {}
    bool AskYesNo(const std::string&, const std::string&, PromptIcon) override { return false; }
    std::optional<std::string> OpenFile(const std::vector<FileFilter>&) override { return {}; }
    PromptResult ShowPasskey(const std::string&, const std::string&) override { return PromptResult::Cancel; }
    void ClosePasskey(PromptResult) override {}
    void ShowAbout(const std::string&, const std::string&) override {}
};

sim::SimHostSettings NoLatency() {
    sim::SimHostSettings settings;
    settings.speed = 0.0;
    return settings;
}

// One upgrade of a simulated application-mode device, driven as the controller drives it;
// the clock runs only while the image is being transferred.
class Upgrade {
public:
    explicit Upgrade(const std::filesystem::path& dir)
        : m_host(m_loop, NoLatency()),
          m_ble(m_host, m_aes, m_prompts, BleInterfaceHooks{[](bool) { return true; }, [] {}}),
          m_image(dir / "OTATmp.Img") {
        m_image.SetPath((dir / "image.bin").string());
        sim::PeripheralConfig config;
        // A fixed address for the single simulated device, which the scan then finds.
        config.address.nap = 0x0002;
        config.address.uap = 0x5b;
        config.address.lap = 0x00a5a5;
        m_host.AddDevice(config,
                         std::make_unique<sim::BootloaderDevice>(sim::BootloaderSettings{}));
        // Routes every notify record raised on the loop to Handle, which drives the upgrade.
        SetNotifyTarget(m_loop, [this](NotifyRecord& record) { Handle(record); });
    }
    ~Upgrade() {
        // The notify target is cleared first so no record reaches Handle while members are torn
        // down. The listener is removed only if an upgrade left an engine attached.
        ClearNotifyTarget();
        if (m_engine) m_ble.RemoveListener(*m_engine);
    }

    // Runs the whole upgrade; answers the time spent transferring, or a negative figure when
    // the upgrade did not complete.
    double Run() {
        uint32_t messageId = 0;
        m_ble.Init(
            [this](uint32_t type, HostMessageContents c) { m_ble.HandleHostMessage(type, c); },
            messageId, 0);
        // Each step waits on the manual loop: ready, then scanning until one device shows up, then
        // connecting to the first device found. After that, Handle's events carry the upgrade
        // until m_done is set.
        m_loop.RunUntil([&] { return m_ble.State() == ConnectionState::Idle; });
        m_ble.StartScan();
        m_loop.RunUntil([&] { return !m_ble.Devices().empty(); });
        m_host.VornikBleHostStopLESearch();
        m_ble.Connect(m_ble.Devices().front()->address);
        m_loop.RunUntil([&] { return m_done; });
        // Only the span from the bootloader-ready event to the final status is timed, so setup and
        // connection are left out.
        return m_completed ? std::chrono::duration<double>(m_end - m_start).count() : -1.0;
    }

private:
    void Handle(const NotifyRecord& record) {
        const auto* event = std::get_if<EventRecord>(&record);
        if (!event) return;
        if (event->code == EV_CONNECTION_STATE && m_ble.State() == ConnectionState::Connected &&
            !m_engine && !m_done) {
            m_image.Prepare();
            m_engine = std::make_unique<CVornikOTA>(m_ble, m_image, "");
            m_ble.AddListener(*m_engine);
            m_engine->Start();
        } else if (event->code == EV_OTA_MODE) {
            m_mode = std::get<uint8_t>(event->data);
        } else if (event->code == EV_BOOTLOADER_READY && m_mode == OTA_MODE_BOOTLOADER &&
                   m_engine->GetState() == CVornikOTA::ST_IDLE) {
            m_start = std::chrono::steady_clock::now();
            m_engine->StartImageTransfer();
        } else if (event->code == EV_UPGRADE_STATUS) {
            const auto status = std::get<UpgradeStatus>(event->data);
            // Progress and empty statuses are not final; any other kind ends the run, and only
            // STATUS_COMPLETE counts as success.
            if (status.kind == STATUS_PROGRESS || status.kind == STATUS_NONE) return;
            m_end = std::chrono::steady_clock::now();
            m_completed = status.kind == STATUS_COMPLETE;
            m_done = true;
            // The listener is removed before the engine is destroyed, so the connection manager
            // holds no dangling listener.
            m_ble.RemoveListener(*m_engine);
            m_engine.reset();
            m_image.Close();
        }
    }

    // Members are built in this order, so the loop, host, AES stub and prompts exist before m_ble
    // takes references to them.
    ManualEventLoop m_loop;
    sim::SimHost m_host;
    NoAes m_aes;
    SilentPrompts m_prompts;
    CBLEInterface m_ble;
    ImageFileHandler m_image;
    std::unique_ptr<CVornikOTA> m_engine;
    uint8_t m_mode = 0;
    bool m_done = false;
    bool m_completed = false;
    std::chrono::steady_clock::time_point m_start, m_end;
};

void BM_BootloaderTransferPerChunk(benchmark::State& state) {
    // The directory name carries the process id, so runs in parallel do not share files.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("mirelo-bench-boot-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "image.bin", std::ios::binary) << SampleImage::Raw(kImageBytes, 11);
    for (auto _ : state) {
        // A fresh device, link and engine are built each iteration; with manual time, only the
        // span Run reports is counted.
        Upgrade upgrade(dir);
        const double seconds = upgrade.Run();
        if (seconds < 0) {
            state.SkipWithError("the upgrade did not complete");
            break;
        }
        state.SetIterationTime(seconds);
    }
    // Also reached after the break on a failed upgrade.
    std::filesystem::remove_all(dir);
    // Seconds per acknowledged chunk.
    state.counters["per_chunk"] =
        benchmark::Counter(static_cast<double>(kChunks * state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BootloaderTransferPerChunk)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

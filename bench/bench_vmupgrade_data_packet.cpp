// Host-side cost of the VM upgrade transfer: one acknowledged 12-byte data packet, from the
// device's acknowledgement to the next packet handed to the host, with the progress log line
// and progress event handled on the loop as the controller would (the line formatted). The
// host answers at once and never delays anything, so no link latency is counted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/BLEInterface.h"
#include "core/EventBus.h"
#include "core/LogLine.h"
#include "core/ManualEventLoop.h"
#include "engine/vmupgrade/TALUVMUpgrade.h"
#include "image/ImageFileHandler.h"
#include "image/SampleImage.h"
#include "support/TaluService.h"

namespace {

using namespace mirelo;

// Times the per-packet host path of a VM upgrade transfer, driven entirely through stubs.
// Transfer's constructor brings a fake device up through CBLEInterface reports, attaches a
// CTALUVMUpgrade engine as a listener and feeds it notifications until it is sending data. After
// that, each benchmark iteration injects a write confirmation and an acknowledgement, and the
// engine's next write reaches QuietHost, which counts its bytes. Log and event records reach a
// notify target that formats log lines and counts everything else. The Transfer must be built
// before the timed loop starts.
constexpr int64_t kPackets = 400'000;
constexpr uint32_t kConnection = 1;
constexpr uint16_t kCommand = test::TaluHandles::kCommand;
constexpr uint16_t kResponse = test::TaluHandles::kResponse;
constexpr uint16_t kResponseCccd = test::TaluHandles::kResponseCccd;

// A host that accepts every call and reports nothing by itself.
class QuietHost : public MireloHost {
public:
    // Init reports success and sets its output parameter to 0.
    uint32_t VornikBleHostInit(int, int, uint16_t& ignored) override {
        ignored = 0;
        return 1;
    }
    int VornikBleHostStartWnd(HostReportSink) override { return 1; }
    void VornikBleHostDeinit() override {}
    int VornikBleHostStartLEScan() override { return 1; }
    int VornikBleHostStopLESearch() override { return 1; }
    int VornikBleHostStopDeviceSearch() override { return 1; }
    int VornikBleHostSetConnectionParams(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t,
                                         uint16_t) override {
        return 1;
    }
    int VornikBleHostConnect(BleAddress) override { return 1; }
    int VornikBleHostCancelConnect() override { return 1; }
    int VornikBleHostCancel() override { return 1; }
    int VornikBleHostDisconnect(uint32_t) override { return 1; }
    int VornikBleHostUpdateConnectionParams(BleAddress, uint16_t, uint16_t, uint16_t, uint16_t,
                                            uint16_t, uint16_t) override {
        return 1;
    }
    int VornikBleHostAcceptConnUpdate(uint32_t, uint16_t, int) override { return 1; }
    int VornikBleHostChangeSecurityLevel(int) override { return 1; }
    int VornikBleHostSetEncryption(uint32_t, int) override { return 1; }
    int VornikBleHostJustWorksResult(BleAddress, int, int) override { return 1; }
    int VornikBleHostPasskeyNotificationResult(int, BleAddress) override { return 1; }
    int VornikBleHostCancelBonding(BleAddress) override { return 1; }
    int VornikBleHostDebond(BleAddress) override { return 1; }
    int VornikBleHostGetPairedDeviceList(uint16_t& count, PairedDeviceRecord*& records) override {
        count = 0;
        records = nullptr;
        return 1;
    }
    void VornikBleHostFreePairedDeviceList(PairedDeviceRecord*) override {}
    int VornikBleHostUpdatePairedDeviceList(const PairedDeviceRecord&) override { return 1; }
    int VornikBleClientDiscoverDatabase(uint32_t) override { return 1; }
    int VornikBleClientReadCharByHandle(uint32_t, uint16_t) override { return 1; }
    // Only confirmed characteristic writes are counted; configuration writes are not.
    int VornikBleClientWriteCfmCharByHandle(uint32_t, uint16_t, int, uint16_t length,
                                            const uint8_t*) override {
        bytesWritten += length;
        return 1;
    }
    int VornikBleClientWriteConfiguration(uint32_t, uint16_t, uint16_t, uint16_t) override {
        return 1;
    }
    void VornikBleHostFreeMessageContents(uint32_t, HostMessageContents) override {}

    // The count is never reset, so writes made during Transfer's setup are included in the bytes
    // the benchmark reports.
    uint64_t bytesWritten = 0;
};

class NoPrompts : public UserPrompts {
public:
    void ShowMessage(const std::string&, const std::string&, PromptIcon) override {}
    bool AskYesNo(const std::string&, const std::string&, PromptIcon) override { return false; }
    std::optional<std::string> OpenFile(const std::vector<FileFilter>&) override { return {}; }
    PromptResult ShowPasskey(const std::string&, const std::string&) override { return PromptResult{}; }
    void ClosePasskey(PromptResult) override {}
    void ShowAbout(const std::string&, const std::string&) override {}
};

class NoAes : public AesLibrary {
public:
    EncryptBlockFn Load(const std::string&) override { return nullptr; }
};

class NoTimer : public IEngineTimer {
public:
    void ArmEngineTimer(uint32_t) override {}
};

// A connected device with the TALU service, an engine in the middle of a whole-image data
// request, and reports handed straight to the connection manager as the loop would.
class Transfer {
public:
    // Members initialise in declaration order, so m_dir exists as a value before m_image is built
    // from it, and m_host, m_aes and m_prompts exist before m_ble takes references to them.
    Transfer()
        : m_dir(std::filesystem::temp_directory_path() /
                ("mirelo-bench-vm-" + std::to_string(::getpid()))),
          m_ble(m_host, m_aes, m_prompts, BleInterfaceHooks{[](bool) { return true; }, [] {}}),
          m_image(m_dir / "OTATmp.Img") {
        // The directory and the image file are created before SetPath and Prepare read them.
        std::filesystem::create_directories(m_dir);
        std::ofstream(m_dir / "image.bin", std::ios::binary)
            << SampleImage::Raw(static_cast<uint32_t>((kPackets + 10) * 12), 5);
        m_image.SetPath((m_dir / "image.bin").string());
        m_image.Prepare();
        // The lambda captures this; the destructor clears the target before any member is
        // destroyed.
        SetNotifyTarget(m_loop, [this](NotifyRecord& record) {
            if (const auto* log = std::get_if<LogRecord>(&record)) {
                m_lastLine = FormatLogLine(LocalTime{}, log->level, log->text);
            } else {
                ++m_events;
            }
        });

        // Init is given a no-op callback, so host messages arrive only through Report, Confirm and
        // Device.
        uint32_t messageId = 0;
        m_ble.Init([](uint32_t, HostMessageContents) {}, messageId, 0);
        Report(HostMessageType::InitConfirm, HostMessageContents{uint32_t{1}});
        AdvertisingReport advert;
        advert.address.lap = 0x123456;
        // The advertisement is reported before Connect, so the address has already been heard when
        // the connection is requested.
        Report(HostMessageType::AdvertisingReport, &advert);
        m_ble.Connect(advert.address);
        const ConnectConfirm connected{0, kConnection};
        Report(HostMessageType::ConnectConfirm, &connected);
        DatabaseDiscovered database{0, {}};
        database.services.push_back(test::TaluService(false));
        Report(HostMessageType::DatabaseDiscovered, &database);

        // The engine is created only after the database is discovered, and it becomes a listener
        // before Start so it receives the reports that follow.
        m_engine = std::make_unique<CTALUVMUpgrade>(m_timer, m_ble, m_image, 0);
        m_ble.AddListener(*m_engine);
        m_engine->Start();
        // This confirms the write to the response CCCD.
        Confirm(kResponseCccd);
        // NoTimer never fires, so the timer callback is run here by hand.
        m_engine->OnTimer();
        Device({0x00, 0x0A, 0x86, 0x40, 0x00});  // connected
        Device({0x00, 0x0A, 0xC0, 0x01, 0x00});  // registered
        Device({0x00, 0x0A, 0x06, 0x42, 0x14, 0x00, 0x06, 0x00, 0x12, 0x34, 0x56, 0x78, 0x03});
        Device({0x00, 0x0A, 0x06, 0x42, 0x02, 0x00, 0x03, 0x00, 0x0E, 0x74});        // started
        Device({0x00, 0x0A, 0x06, 0x42, 0x03, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0});  // whole
        // Setup records go through the loop here, so they are not drained during the first timed
        // iteration. They still count toward m_events.
        m_loop.RunUntilIdle();
    }
    ~Transfer() {
        // m_engine is destroyed before m_ble, in reverse declaration order, so the listener is
        // removed first and m_ble never holds a dangling reference.
        m_ble.RemoveListener(*m_engine);
        ClearNotifyTarget();
        std::error_code error;
        // The error_code overload is used so that a failed cleanup does not throw from the
        // destructor.
        std::filesystem::remove_all(m_dir, error);
    }

    // The device confirms the write of the last packet and acknowledges it; the engine sends
    // the next one; the loop handles the log line and the progress event.
    void AcknowledgePacket() {
        // The write confirmation and the acknowledgement are both handled before the loop runs
        // once, so each iteration drains one packet's log line and progress event.
        Confirm(kCommand);
        Device(m_ack);
        m_loop.RunUntilIdle();
    }

    // The engine stays in VMU_SENDING_DATA while image data remains; BM_AcknowledgedDataPacket
    // checks this after the loop.
    bool Sending() const { return m_engine->State() == VMU_SENDING_DATA; }
    uint64_t Events() const { return m_events; }
    uint64_t BytesWritten() const { return m_host.bytesWritten; }

private:
    void Report(HostMessageType type, HostMessageContents contents) {
        m_ble.HandleHostMessage(static_cast<uint32_t>(type), contents);
        m_loop.RunUntilIdle();
    }
    // m_confirm is reused with only its handle changed, so no report record is built per
    // iteration; its address must stay valid across the HandleHostMessage call.
    void Confirm(uint16_t handle) {
        m_confirm.handle = handle;
        m_ble.HandleHostMessage(static_cast<uint32_t>(HostMessageType::WriteConfirm), &m_confirm);
    }
    // The value is taken by copy, so every AcknowledgePacket copies the five bytes of m_ack inside
    // the timed region.
    void Device(std::vector<uint8_t> value) {
        m_notification.value = std::move(value);
        m_ble.HandleHostMessage(static_cast<uint32_t>(HostMessageType::ValueNotification),
                                &m_notification);
    }

    std::filesystem::path m_dir;
    ManualEventLoop m_loop;
    QuietHost m_host;
    NoAes m_aes;
    NoPrompts m_prompts;
    NoTimer m_timer;
    CBLEInterface m_ble;
    ImageFileHandler m_image;
    std::unique_ptr<CTALUVMUpgrade> m_engine;
    WriteConfirm m_confirm{0, 0, kConnection, 0};
    ValueNotification m_notification{kResponse, {}};
    const std::vector<uint8_t> m_ack{0x00, 0x0A, 0x86, 0x42, 0x00};
    std::string m_lastLine;
    uint64_t m_events = 0;
};

void BM_AcknowledgedDataPacket(benchmark::State& state) {
    // Transfer's setup runs outside the timed loop; only AcknowledgePacket is measured.
    Transfer transfer;
    for (auto _ : state) {
        transfer.AcknowledgePacket();
    }
    // If this fails, some iterations measured something other than a data packet.
    if (!transfer.Sending()) state.SkipWithError("the image ended before the last iteration");
    state.counters["events"] = static_cast<double>(transfer.Events());
    // Each iteration is one acknowledged packet.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(transfer.BytesWritten()));
}
// A fixed iteration count keeps the run inside the image's 400,010 packets.
BENCHMARK(BM_AcknowledgedDataPacket)->Iterations(kPackets)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The AT command dispatch with arbitrary received chunks of up to 256 bytes against the
// controller on the simulated radio. The controller, the radio and a server thread are built
// once and rebuilt every kInputsPerTool inputs; between inputs a run still going is aborted and
// the scan stopped. Each chunk is handled as the server handles a receive (cut at its first
// zero byte, dispatched on the server thread, which hands its controller work to the loop
// thread, then answered), and virtual time advances a little after it. While an input runs the
// working directory is the target's own temporary directory, and every path a command names
// stays inside it; give the fuzzer an absolute -artifact_prefix, or a crash's input is written
// there.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "FuzzInput.h"
#include "app/FixedWallClock.h"
#include "app/MemoryInstanceLock.h"
#include "app/MemorySettingsStore.h"
#include "app/OTAUpdateToolDlg.h"
#include "automation/AtCommands.h"
#include "automation/AtResult.h"
#include "automation/AutomationLog.h"
#include "automation/LoopHandOver.h"
#include "automation/WakingLoop.h"
#include "engine/bootloader/KeyDatabasePath.h"
#include "image/SampleImage.h"
#include "sim/SimRadio.h"
#include "support/FakeAesLibrary.h"
#include "support/FakeUserPrompts.h"
#include "support/TempDir.h"

using namespace mirelo;
using mirelo::fuzz::FuzzInput;

namespace {

constexpr size_t kReceiveBufferSize = 256;
constexpr int kInputsPerTool = 256;
constexpr uint64_t kAbortWaitMs = 30000;

// A bootloader device with numbered key requests, a VM-upgrade device, a plain device and a
// keyboard that bonds with a passkey.
constexpr const char* kFleet = R"({"devices": [
  {"name": "Tag", "address": "00:02:5b:00:a5:a5", "type": "bootloader", "keyAccess": "request"},
  {"name": "Headset", "address": "00:02:5b:00:b1:01", "type": "vmupgrade",
   "requestPlan": [[40, 0], [0, 0]]},
  {"name": "Twin", "address": "00:02:5b:00:c2:01", "type": "plain"},
  {"name": "Keyboard", "address": "00:02:5b:00:d3:01", "type": "keyboard"}
]})";

// Makes every path a command can name relative to the working directory and free of "..": a
// "/" that would begin a field (at the start, or after "=" or ",") and every "." that follows
// another "." become "_".
void KeepPathsInside(std::string& chunk) {
    for (size_t i = 0; i < chunk.size(); ++i) {
        const char before = i ? chunk[i - 1] : '=';
        if ((chunk[i] == '/' && (before == '=' || before == ',')) ||
            (chunk[i] == '.' && before == '.')) {
            chunk[i] = '_';
        }
    }
}

// The working directory for as long as it lives: the paths commands name resolve in it.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& path)
        : m_previous(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory() { std::filesystem::current_path(m_previous); }

private:
    std::filesystem::path m_previous;
};

// The controller on the simulated radio in a directory of its own, with the command set and the
// hand-over to the loop thread as the server has them.
class Tool {
public:
    Tool() {
        std::filesystem::create_directories(dir / "logs");
        dir.Write("e.img", SampleImage::Eeprom(SampleImage::kEepromMinimumWords + 8, 1));
        dir.Write("f.xuv", SampleImage::Flash(64, 2));
        dir.Write("r.bin", SampleImage::Raw(100, 3));
        sim::SimOptions options;
        options.fleetFile = dir.Write("fleet.json", kFleet);
        options.dataDirectory = dir / "data";
        std::string error;
        radio = sim::SimRadio::Create(loop, options, error);
        if (!radio) std::abort();
        AppServices services{loop,    radio->Host(), aes,          radio->Dongle(),
                             prompts, settings,      instanceLock, clock};
        services.logDirectory = dir.Path();
        services.workingCopy = dir / "OTATmp.Img";
        services.keyDatabase = test::KeyDatabasePath();
        dlg = std::make_unique<COTAUpdateToolDlg>(services, "3, 0, 0, 5");
        dlg->SetAtReplySink([](const std::string&) {});
        if (!dlg->OnInitDialog()) std::abort();
        loop.AdvanceBy(200);
        commands.emplace(*dlg, handOver, log, [](const std::string&) {});
    }
    ~Tool() {
        handOver.Cancel();
        commands.reset();
        dlg.reset();
    }

    // Ends a run still going, as the operator's Abort does, and stops a scan.
    void Quiesce() {
        if (dlg->UpgradeInProgress()) dlg->UpdateOrAbort();
        const uint64_t end = loop.Now() + kAbortWaitMs;
        loop.RunUntil([&] { return !dlg->UpgradeInProgress() || loop.Now() >= end; });
        if (dlg->BleInterface()->Scanning()) dlg->ToggleScan();
        loop.RunUntilIdle();
    }

    test::TempDir dir;
    test::WakingLoop loop;
    FakeAesLibrary aes;
    FakeUserPrompts prompts;
    test::MemorySettingsStore settings;
    std::set<std::string> heldLocks;
    test::MemoryInstanceLock instanceLock{heldLocks};
    test::FixedWallClock clock;
    std::unique_ptr<sim::SimRadio> radio;
    std::unique_ptr<COTAUpdateToolDlg> dlg;
    CAutomationLog log{clock};
    CLoopHandOver handOver{loop};
    std::optional<CAtCommands> commands;
};

// The server thread: runs one chunk at a time while the loop thread runs the loop.
class ServerThread {
public:
    ServerThread()
        : m_done(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_thread([this] { Serve(); }) {}
    ~ServerThread() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
        ::close(m_done);
    }

    // Dispatches `chunk` on the server thread, and runs the loop for its hand-overs until the
    // command has been answered.
    void Dispatch(Tool& tool, std::string chunk) {
        {
            std::lock_guard lock(m_mutex);
            m_tool = &tool;
            m_chunk = std::move(chunk);
            m_pending = true;
        }
        m_wake.notify_all();
        for (;;) {
            tool.loop.ClearWake();
            tool.loop.RunUntilIdle();
            uint64_t count = 0;
            if (::read(m_done, &count, sizeof count) == sizeof count) break;
            pollfd waits[] = {{m_done, POLLIN, 0}, {tool.loop.WakeFd(), POLLIN, 0}};
            ::poll(waits, 2, -1);
        }
        tool.loop.RunUntilIdle();
    }

private:
    void Serve() {
        for (;;) {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_pending || m_stop; });
            if (m_stop) return;
            m_pending = false;
            std::string text = m_chunk;
            Tool& tool = *m_tool;
            lock.unlock();
            const int result = tool.commands->DispatchAtCommand(text);
            AtReplyFor(result, text);
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(m_done, &one, sizeof one);
        }
    }

    int m_done;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    Tool* m_tool = nullptr;
    std::string m_chunk;
    bool m_pending = false;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ServerThread server;
    static std::unique_ptr<Tool> tool;
    static int inputs = 0;
    if (!tool || ++inputs % kInputsPerTool == 0) {
        tool.reset();
        tool = std::make_unique<Tool>();
    }

    const WorkingDirectory inside(tool->dir.Path());
    FuzzInput in(data, size);
    while (!in.Empty()) {
        std::string chunk = in.Text(kReceiveBufferSize);
        // What one receive into the server's buffer yields: its last byte is lost when it is
        // full, and the text ends at the first zero byte.
        chunk.resize(std::min(chunk.size(), kReceiveBufferSize - 1));
        chunk.resize(std::strlen(chunk.c_str()));
        KeepPathsInside(chunk);
        server.Dispatch(*tool, std::move(chunk));
        tool->loop.AdvanceBy(in.Number<uint16_t>(0, 4000));
    }
    tool->Quiesce();
    return 0;
}

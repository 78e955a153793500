#include "tool/ToolModes.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <utility>
#include <vector>

#include "app/DemoImages.h"
#include "app/DeviceScan.h"
#include "app/ExitStatus.h"
#include "app/HeadlessStop.h"
#include "batch/RecordedUpdate.h"
#include "batch/WorkerGate.h"
#include "core/InstallLayout.h"
#include "tool/BatchCoordinator.h"
#include "tool/OpenRecord.h"
#include "tool/StopSignals.h"
#include "tool/ToolEnvironment.h"
#include "tool/ToolRun.h"

namespace mirelo {

namespace {

using Mode = ToolRun::Mode;

// The demo's devices of the built-in fleet, one per upgrade method.
constexpr const char* kDemoBootloaderDevice = "Mirelo Tag 1";
constexpr const char* kDemoVmUpgradeDevice = "Mirelo Headset";

// Where --demo looks for the sample images: samples/ in the working directory, the installed
// ones, then beside the executable or up to three levels above it (a build directory inside
// the source tree).
std::vector<std::filesystem::path> SampleDirectories() {
    std::vector<std::filesystem::path> directories{"samples"};
    if (const auto data = InstallLayout::DataDirectory(); !data.empty()) {
        directories.push_back(data / "samples");
    }
    auto directory = InstallLayout::ExecutableDirectory();
    for (int up = 0; !directory.empty() && up <= 3; ++up, directory = directory.parent_path()) {
        directories.push_back(directory / "samples");
    }
    return directories;
}

// The record update and batch write; it opens before any device is touched, so that one
// that cannot be written ends the command there.
std::unique_ptr<RecordStore> OpenWrittenRecord(const ToolOptions& options) {
    std::string error;
    auto store = OpenRecord(options.dbPath, true, error);
    if (!store) std::cerr << "The record cannot be opened: " << error << "\n";
    return store;
}

// The window and --headless until the controller ends; their runs, its automation
// clients' included, are kept in the record. The window opens without its record rather
// than not at all: the status log says why.
int RunController(Mode mode, const ToolOptions& options) {
    std::string recordError;
    const auto store = OpenRecord("", true, recordError);
    // Qt would end the process inside its platform plugin without a display; the offscreen
    // and other chosen platforms need none.
    if (mode == Mode::Window && !IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY") &&
        !IsSet("QT_QPA_PLATFORM")) {
        std::cerr << "No display found (DISPLAY and WAYLAND_DISPLAY are unset). Use --headless, "
                     "update or --demo.\n";
        return kExitUsage;
    }
    ToolRun run(mode, options, store.get(), recordError);
    if (const auto failed = run.Start()) return *failed;
    if (mode == Mode::Window) {
        run.Window().show();
        run.Loop().RunUntil([&run] { return run.Dlg().Ended(); });
    } else {
        const HeadlessStop stop(run.Dlg(), run.Loop(), StopSignal());
        run.Loop().RunUntil([&run] { return run.Dlg().Ended(); });
    }
    return run.Finish(0);
}

}  // namespace

int RunWindow(const ToolOptions& options) { return RunController(Mode::Window, options); }

int RunHeadless(const ToolOptions& options) { return RunController(Mode::Headless, options); }

int RunUpdate(const ToolOptions& options) {
    const auto store = OpenWrittenRecord(options);
    if (!store) return kExitUsage;
    ToolRun run(Mode::Update, options);
    if (const auto failed = run.Start()) return *failed;
    const int status =
        RecordedUpdate(run.Dlg(), run.Loop(), *store, run.Output(),
                       {HostName(), run.Adapter(), MIRELO_VERSION_TEXT, UtcNow}, run.Events())
            .Run(options.request);
    return run.Finish(status);
}

int RunScan(const ToolOptions& options) {
    ToolRun run(Mode::Scan, options);
    if (const auto failed = run.Start()) return *failed;
    const int status = DeviceScan(run.Dlg(), run.Loop(), std::cout, std::cerr)
                           .Run(options.scanSeconds, options.json, &StopSignal());
    return run.Finish(status);
}

int RunBatch(const ToolOptions& options) {
    if (options.parallel.Coordinates()) return BatchCoordinator(options).Run();
    // A worker ends with its coordinator, as a stop signal ends it.
    if (options.parallel.worker) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const auto store = OpenWrittenRecord(options);
    if (!store) return kExitUsage;
    ToolRun run(Mode::Batch, options);
    if (const auto failed = run.Start()) return *failed;
    BatchOutput output{std::cerr, nullptr, nullptr, nullptr, UtcNow};
    output.events = run.Events();
    output.bar = run.Bar();
    std::optional<WorkerGate> gate;
    if (options.parallel.worker) output.gate = &gate.emplace(*run.Events(), STDIN_FILENO);
    output.stopSignal = &StopSignal();
    output.abortSignal = &AbortSignal();
    BatchRequest batch = options.batch;
    batch.station = HostName();
    batch.adapter = run.Adapter();
    batch.version = MIRELO_VERSION_TEXT;
    return run.Finish(BatchRun(run.Dlg(), run.Loop(), *store, output).Run(batch));
}

int RunDemo(const ToolOptions& options) {
    ToolRun run(Mode::Demo, options);
    if (const auto failed = run.Start()) return *failed;
    DemoImages images(SampleDirectories());
    int status = 0;
    for (const auto& [device, kind] : {std::pair{kDemoBootloaderDevice, DemoImages::Kind::Eeprom},
                                       std::pair{kDemoVmUpgradeDevice, DemoImages::Kind::Flash}}) {
        std::string imageError;
        const auto image = images.Path(kind, imageError);
        if (!image) {
            std::cerr << "--demo: " << imageError << "\n";
            status = kExitUsage;
            break;
        }
        UpdateRequest step;
        step.device = device;
        step.image = image->string();
        status = OneShotUpdate(run.Dlg(), run.Loop(), run.Output()).Run(step);
        if (status != 0) break;
    }
    return run.Finish(status);
}

}  // namespace mirelo

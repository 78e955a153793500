#include <unistd.h>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QCoreApplication>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>

#include "app/LogTextPrinter.h"
#include "app/OTAUpdateToolDlg.h"
#include "app/OneShotUpdate.h"
#include "automation/AtServer.h"
#include "bluez/AdapterCheck.h"
#include "bluez/BluezHost.h"
#include "imagetool/ImageTool.h"
#include "platform/DlopenAesLibrary.h"
#include "platform/FileInstanceLock.h"
#include "platform/HeadlessPrompts.h"
#include "platform/QtEventLoop.h"
#include "platform/QtSettingsStore.h"
#include "platform/SystemWallClock.h"
#include "sim/SimRadio.h"
#include "ui/MainWindow.h"
#include "ui/QtPrompts.h"

namespace {

using namespace mirelo;

enum class Mode { Window, Headless, Update, Demo };

constexpr const char* kSimBackend = "sim";
constexpr const char* kBluezBackend = "bluez";
// The names the tool keeps for devices paired through bluetoothd, in the data directory.
constexpr const char* kBluezNamesFile = "bluez-names.txt";

// The demo's devices of the built-in fleet, one per upgrade method, and their sample images.
constexpr const char* kDemoBootloaderDevice = "Mirelo Tag 1";
constexpr const char* kDemoVmUpgradeDevice = "Mirelo Headset";
constexpr const char* kDemoEepromSample = "samples/sample-eeprom.img";
constexpr const char* kDemoFlashSample = "samples/sample-flash.xuv";

// Polls for SIGINT and SIGTERM on the loop; the handler itself only raises the flag.
constexpr uint32_t kSignalTimerId = 0x0A13;
std::atomic<bool> g_stopRequested{false};

void OnStopSignal(int) { g_stopRequested = true; }

// The BlueZ backend checks its adapter instead of a USB dongle: it lists no USB devices.
class NoUsbDevices : public UsbDeviceEnumerator {
public:
    std::optional<std::vector<UsbDevice>> PresentDevices() override { return std::nullopt; }
    ExclusiveOpen TryOpenExclusive(const UsbDevice&) override { return ExclusiveOpen::Failed; }
};

// `relative` in the working directory, else beside the executable or up to three levels above
// it (a build directory inside the source tree).
std::string FindFile(const std::string& relative) {
    std::error_code error;
    if (std::filesystem::is_regular_file(relative, error)) return relative;
    auto directory = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    for (int up = 0; !error && up <= 3; ++up, directory = directory.parent_path()) {
        if (std::filesystem::is_regular_file(directory / relative, error)) {
            return (directory / relative).string();
        }
    }
    return relative;
}

// Runs the controller on the simulated radio or on a real adapter through bluetoothd: in the
// window, or without one, with the status log on stdout and message boxes and questions on
// stderr.
int RunTool(Mode mode, const std::string& backend, const sim::SimOptions& simOptions,
            const UpdateRequest& request, const AtServerOptions& atOptions) {
    int qtArgc = 1;
    char qtName[] = "mirelo-ota";
    char* qtArgv[] = {qtName, nullptr};
    // QtEventLoop runs on either: a QApplication is the QCoreApplication of the window.
    const std::unique_ptr<QCoreApplication> qt =
        mode == Mode::Window ? std::make_unique<QApplication>(qtArgc, qtArgv)
                             : std::make_unique<QCoreApplication>(qtArgc, qtArgv);
    QtEventLoop loop;

    std::string error;
    std::unique_ptr<sim::SimRadio> radio;
    std::unique_ptr<bluez::BluezHost> bluezHost;
    NoUsbDevices noUsbDevices;
    if (backend == kBluezBackend) {
        bluez::BluezHostSettings bluezSettings;
        const auto dataDirectory = sim::SimRadio::DefaultDataDirectory();
        if (!dataDirectory.empty())
            bluezSettings.pairingNamesFile = dataDirectory / kBluezNamesFile;
        bluezHost = std::make_unique<bluez::BluezHost>(loop, bluezSettings);
    } else {
        radio = sim::SimRadio::Create(loop, simOptions, error);
        if (!radio) {
            std::cerr << error << "\n";
            return 2;
        }
    }
    MireloHost& host = bluezHost ? static_cast<MireloHost&>(*bluezHost) : radio->Host();
    UsbDeviceEnumerator& usb =
        bluezHost ? static_cast<UsbDeviceEnumerator&>(noUsbDevices) : radio->Dongle();
    DlopenAesLibrary aes;
    HeadlessPrompts headlessPrompts(loop, std::cerr);
    QtPrompts windowPrompts(loop);
    UserPrompts& prompts =
        mode == Mode::Window ? static_cast<UserPrompts&>(windowPrompts) : headlessPrompts;
    QtSettingsStore settings;
    FileInstanceLock instanceLock;
    SystemWallClock clock;
    CAtServer atServer(loop, prompts, clock, atOptions);
    AppServices services{loop, host, aes, usb, prompts, settings, instanceLock, clock};
    std::unique_ptr<bluez::AdapterCheck> adapterCheck;
    if (bluezHost) {
        adapterCheck = std::make_unique<bluez::AdapterCheck>(
            [&host = *bluezHost] { return host.ProbeAdapter(); }, prompts);
        services.hardwareCheck = adapterCheck.get();
    }
    // The window and --headless serve automation clients; the one-shot runs do not.
    if (mode == Mode::Window || mode == Mode::Headless) services.automation = &atServer;
    COTAUpdateToolDlg dlg(services, MIRELO_VERSION_TEXT);
    if (bluezHost) {
        bluezHost->SetDeviceChangeHandler([&dlg](uint32_t code) { dlg.OnDeviceChange(code); });
    } else {
        radio->Dongle().SetDeviceChangeHandler([&dlg](uint32_t code) { dlg.OnDeviceChange(code); });
        radio->Dongle().SetPowerHandler([&dlg](uint32_t code) { dlg.OnPowerBroadcast(code); });
    }
    LogTextPrinter printer(std::cout);
    std::unique_ptr<MainWindow> window;
    if (mode == Mode::Window) {
        window = std::make_unique<MainWindow>(dlg);
        windowPrompts.SetOwner(window.get());
    } else {
        dlg.Model().SetObserver(&printer);
    }
    if (!dlg.OnInitDialog()) return 1;

    int status = 0;
    const bool progressBar = ::isatty(STDERR_FILENO) == 1;
    switch (mode) {
        case Mode::Window:
            window->show();
            loop.RunUntil([&dlg] { return dlg.Ended(); });
            break;
        case Mode::Headless:
            std::signal(SIGINT, OnStopSignal);
            std::signal(SIGTERM, OnStopSignal);
            loop.SetTimer(kSignalTimerId, 100, [&dlg] {
                if (g_stopRequested.exchange(false)) dlg.OnClose();
            });
            loop.RunUntil([&dlg] { return dlg.Ended(); });
            loop.KillTimer(kSignalTimerId);
            break;
        case Mode::Update:
            status = OneShotUpdate(dlg, loop, std::cerr, progressBar).Run(request);
            break;
        case Mode::Demo:
            for (const auto& [device, image] :
                 {std::pair{kDemoBootloaderDevice, kDemoEepromSample},
                  std::pair{kDemoVmUpgradeDevice, kDemoFlashSample}}) {
                UpdateRequest step;
                step.device = device;
                step.image = FindFile(image);
                if (status == 0)
                    status = OneShotUpdate(dlg, loop, std::cerr, progressBar).Run(step);
            }
            break;
    }
    if (!dlg.Ended()) {
        // One more drain, so that the run's last lines are printed before the window closes.
        bool drained = false;
        loop.SetTimer(kSignalTimerId, 150, [&drained] { drained = true; });
        loop.RunUntil([&drained] { return drained; });
        loop.KillTimer(kSignalTimerId);
        dlg.OnClose();
    }
    dlg.Model().SetObserver(nullptr);
    return status;
}

void AddSimOptions(CLI::App& command, std::string& backend, sim::SimOptions& options) {
    command
        .add_option("--backend", backend,
                    "The radio: sim (simulated devices, the default) or bluez (a real adapter "
                    "through bluetoothd)")
        ->capture_default_str()
        ->check(CLI::IsMember({kSimBackend, kBluezBackend}));
    command
        .add_option("--sim-devices", options.fleetFile, "Fleet file (JSON) of simulated devices")
        ->check(CLI::ExistingFile);
    command.add_option("--sim-dump", options.dumpDirectory,
                       "Directory where simulated devices write what they received");
    command.add_option("--sim-speed", options.speed,
                       "Factor on the simulated link's timing; 0: no latency");
}

// The first option given that only the simulated radio takes; nullptr when none was.
const char* SimOnlyOption(const CLI::App& app, const CLI::App& update, bool demo) {
    if (demo) return "--demo";
    for (const CLI::App* command : {&app, &update}) {
        for (const char* name : {"--sim-devices", "--sim-dump", "--sim-speed"}) {
            if (command->count(name) > 0) return name;
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"mirelo-ota " MIRELO_VERSION_TEXT
                 ": puts new firmware on Bluetooth Low Energy devices over the air"};
    app.set_version_flag("--version", std::string("mirelo-ota ") + MIRELO_VERSION_TEXT);
    mirelo::ImageTool imageTool(std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1);
    imageTool.Register(app);

    sim::SimOptions simOptions;
    std::string backend = kSimBackend;
    bool headless = false;
    bool demo = false;
    app.add_flag("--headless", headless,
                 "Run without a window: the status log on stdout, until SIGINT or SIGTERM");
    app.add_flag("--demo", demo,
                 "Upgrade one simulated device of each method with the sample images, then exit");
    AddSimOptions(app, backend, simOptions);
    AtServerOptions atOptions;
    app.add_option("--at-port", atOptions.port,
                   "Port of the AT command server (window and --headless)")
        ->capture_default_str();
    app.add_option("--at-bind", atOptions.bindAddress,
                   "IPv4 address the AT command server listens on; 0.0.0.0 for all "
                   "addresses (it has no authentication)")
        ->capture_default_str()
        ->check(CLI::ValidIPV4);

    UpdateRequest request;
    CLI::App* update = app.add_subcommand("update",
                                          "Upgrade one device, then exit (0 updated, "
                                          "1 failed, 2 usage error or device not found)");
    update->add_option("--image", request.image, "Image file")->required();
    update->add_option("--device", request.device, "Device address or name")->required();
    update->add_option("--min-voltage", request.minVoltageMv,
                       "Minimum battery voltage for the VM upgrade, in millivolts");
    update->add_option("--challenge-key", request.challengeKey,
                       "Challenge-response key, 32 hex digits");
    update->add_option("--scan-seconds", request.scanSeconds, "How long to look for the device")
        ->capture_default_str();
    AddSimOptions(*update, backend, simOptions);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version end well; every other parse error is a usage error.
        return app.exit(e) == 0 ? 0 : 2;
    }
    if (imageTool.Chosen()) return imageTool.Run();
    if (backend == kBluezBackend) {
        if (const char* option = SimOnlyOption(app, *update, demo)) {
            std::cerr << option << " works with the simulated radio only, not with --backend "
                      << kBluezBackend << "\n";
            return 2;
        }
    }
    if (*update) return RunTool(Mode::Update, backend, simOptions, request, atOptions);
    if (demo) return RunTool(Mode::Demo, backend, simOptions, request, atOptions);
    return RunTool(headless ? Mode::Headless : Mode::Window, backend, simOptions, request,
                   atOptions);
}

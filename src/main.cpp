/*
 * Builds the `mirelo-ota` command line with CLI11, parses it, and routes to the image tool, the
 * history printer, or RunTool in one of six modes. RunTool assembles the event loop, a simulated
 * or BlueZ radio host, prompts, settings, the instance lock, a clock and the AT server into
 * COTAUpdateToolDlg. It then picks where the status log goes, runs the mode's driver on the loop,
 * and drains and closes. Update and batch open their record store before RunTool, so a store that
 * cannot be written stops the run before any device is touched. SIGINT and SIGTERM only set
 * atomics, which the drivers poll.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "app/DemoImages.h"
#include "app/DeviceScan.h"
#include "app/ExitStatus.h"
#include "app/HeadlessStop.h"
#include "app/KeyBoxText.h"
#include "app/LogTextPrinter.h"
#include "app/NearestWord.h"
#include "app/OTAUpdateToolDlg.h"
#include "app/OneShotUpdate.h"
#include "automation/AtServer.h"
#include "batch/BatchEvents.h"
#include "batch/BatchRun.h"
#include "batch/ControllerRecord.h"
#include "batch/RecordedUpdate.h"
#include "bluez/AdapterCheck.h"
#include "bluez/BluezHost.h"
#include "bluez/SleepWatch.h"
#include "core/InstallLayout.h"
#include "imagetool/ImageTool.h"
#include "platform/DlopenAesLibrary.h"
#include "platform/FileInstanceLock.h"
#include "platform/HeadlessPrompts.h"
#include "platform/PollEventLoop.h"
#include "platform/QtEventLoop.h"
#include "platform/QtSettingsStore.h"
#include "platform/SystemWallClock.h"
#include "record/HistoryPrinter.h"
#include "record/ImageDigest.h"
#include "record/RecordStore.h"
#include "sim/SimRadio.h"
#include "ui/MainWindow.h"
#include "ui/QtPrompts.h"

namespace {

using namespace mirelo;

enum class Mode { Window, Headless, Update, Demo, Scan, Batch };

// These are the two values --backend accepts; `sim` is main's default.
constexpr const char* kSimBackend = "sim";
constexpr const char* kBluezBackend = "bluez";
// The names the tool keeps for devices paired through bluetoothd, in the data directory.
constexpr const char* kBluezNamesFile = "bluez-names.txt";

// The demo's devices of the built-in fleet, one per upgrade method.
constexpr const char* kDemoBootloaderDevice = "Mirelo Tag 1";
// The demo upgrades this VM-upgrade device after the bootloader device, and only if the first
// upgrade succeeded.
constexpr const char* kDemoVmUpgradeDevice = "Mirelo Headset";

// A timer of the last drain before the tool closes.
constexpr uint32_t kDrainTimerId = 0x0A13;
// SIGINT or SIGTERM: the handler only keeps the signal's number; the loop polls it. A batch
// ends after the unit in progress at the first signal and aborts that unit at the second.
std::atomic<int> g_stopSignal{0};
// This is set only when a signal arrives while `g_stopSignal` is already nonzero, that is, on the
// second signal.
std::atomic<int> g_abortSignal{0};

// exchange returns the earlier value. The first signal finds 0 and sets only the stop flag; any
// later signal finds it nonzero and also sets the abort flag.
void OnStopSignal(int signal) {
    if (g_stopSignal.exchange(signal) != 0) g_abortSignal = signal;
}

// What the command line asks besides the mode.
struct RunOptions {
    UpdateRequest request;
    Verbosity verbosity = Verbosity::Normal;
    // This is the `scan --seconds` value, 10 unless given.
    uint32_t scanSeconds = 10;
    bool json = false;
    BatchRequest batch;
    // The store is not owned here. main holds the unique_ptr, which outlives the RunTool call that
    // reads this pointer.
    RecordStore* store = nullptr;
    // Why the window's record could not be opened; its runs then go unrecorded.
    std::string recordError;
};

// The current time in UTC, ISO 8601 with milliseconds, as the record and JSON lines write it.
std::string UtcNow() {
    const auto now = std::chrono::system_clock::now();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Whole seconds feed gmtime_r and the remainder becomes the fraction. For example, 12 seconds
    // and 345 ms end in ":12.345Z".
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // The date and time take 19 characters and the fraction 5, well inside 40.
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(ms % 1000));
    return text;
}

std::string HostName() {
    char name[256] = {};
    // Passing one byte less than the buffer keeps a final zero even if a truncated name is not
    // terminated. A failure gives an empty name.
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

bool IsSet(const char* variable) {
    // An unset variable and an empty one are treated alike.
    const char* value = std::getenv(variable);
    return value && *value;
}

size_t TerminalColumns() {
    winsize size{};
    // The width is read from stderr's terminal. It falls back to 80 when stderr is not a terminal
    // or reports zero columns.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// The BlueZ backend checks its adapter instead of a USB dongle: it lists no USB devices.
class NoUsbDevices : public UsbDeviceEnumerator {
public:
    // This returns nullopt rather than an empty list.
    std::optional<std::vector<UsbDevice>> PresentDevices() override { return std::nullopt; }
    ExclusiveOpen TryOpenExclusive(const UsbDevice&) override { return ExclusiveOpen::Failed; }
};

// Where --demo looks for the sample images: samples/ in the working directory, the installed
// ones, then beside the executable or up to three levels above it (a build directory inside
// the source tree).
std::vector<std::filesystem::path> SampleDirectories() {
    // The relative "samples" entry is resolved against the working directory when DemoImages
    // searches it.
    std::vector<std::filesystem::path> directories{"samples"};
    if (const auto data = InstallLayout::DataDirectory(); !data.empty()) {
        directories.push_back(data / "samples");
    }
    auto directory = InstallLayout::ExecutableDirectory();
    // This adds the executable's directory and up to three of its ancestors, stopping early if the
    // path becomes empty.
    for (int up = 0; !directory.empty() && up <= 3; ++up, directory = directory.parent_path()) {
        directories.push_back(directory / "samples");
    }
    return directories;
}

// Runs the controller on the simulated radio or on a real adapter through bluetoothd: in the
// window, or without one, with the status log on stdout and message boxes and questions on
// stderr.
int RunTool(Mode mode, const std::string& backend, const sim::SimOptions& simOptions,
            const RunOptions& run, const AtServerOptions& atOptions) {
    // Qt would end the process inside its platform plugin without a display; the offscreen
    // and other chosen platforms need none.
    if (mode == Mode::Window && !IsSet("DISPLAY") && !IsSet("WAYLAND_DISPLAY") &&
        !IsSet("QT_QPA_PLATFORM")) {
        std::cerr << "No display found (DISPLAY and WAYLAND_DISPLAY are unset). Use --headless, "
                     "update or --demo.\n";
        return kExitUsage;
    }
    // Qt keeps references to argc and argv. These locals live to the end of RunTool, as long as
    // `qt`.
    int qtArgc = 1;
    char qtName[] = "mirelo-ota";
    char* qtArgv[] = {qtName, nullptr};
    // Only the window needs QApplication's widget support; every other mode gets a plain
    // QCoreApplication.
    const std::unique_ptr<QCoreApplication> qt =
        mode == Mode::Window ? std::make_unique<QApplication>(qtArgc, qtArgv)
                             : std::make_unique<QCoreApplication>(qtArgc, qtArgv);
    // The window runs on Qt's loop. Without one nothing needs Qt's loop (the AT server and
    // the BlueZ backend post from threads of their own), and a plain poll loop wakes once for
    // each answer of the link where Qt's wakes two or three times.
    const std::unique_ptr<EventLoop> loopOwner =
        mode == Mode::Window ? std::unique_ptr<EventLoop>(std::make_unique<QtEventLoop>())
                             : std::make_unique<PollEventLoop>();
    EventLoop& loop = *loopOwner;

    std::string error;
    std::unique_ptr<sim::SimRadio> radio;
    std::unique_ptr<bluez::BluezHost> bluezHost;
    NoUsbDevices noUsbDevices;
    // Exactly one of `bluezHost` and `radio` is created here. The host and USB selections below
    // rely on that.
    if (backend == kBluezBackend) {
        bluez::BluezHostSettings bluezSettings;
        // When there is no data directory, the pairing names file is left at its default setting.
        const auto dataDirectory = sim::SimRadio::DefaultDataDirectory();
        if (!dataDirectory.empty())
            bluezSettings.pairingNamesFile = dataDirectory / kBluezNamesFile;
        // bluetoothd started with another configuration file (bluetoothd -f) names it here.
        if (const char* conf = std::getenv("MIRELO_BLUETOOTHD_CONF")) {
            bluezSettings.mainConfPath = conf;
        }
        bluezHost = std::make_unique<bluez::BluezHost>(loop, bluezSettings);
    } else {
        // Create explains a failure in `error`, which is printed before returning with the usage
        // status.
        radio = sim::SimRadio::Create(loop, simOptions, error);
        if (!radio) {
            std::cerr << error << "\n";
            return kExitUsage;
        }
    }
    // This falls back to `radio` only when `bluezHost` is null, which is exactly when `radio` was
    // created.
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
    // `services` refers to the locals above. They are declared before `dlg`, so they are destroyed
    // after it.
    AppServices services{loop, host, aes, usb, prompts, settings, instanceLock, clock};
    // One-off commands leave the settings file as they found it.
    services.keepSettings =
        mode == Mode::Update || mode == Mode::Demo || mode == Mode::Scan || mode == Mode::Batch;
    std::unique_ptr<bluez::AdapterCheck> adapterCheck;
    if (bluezHost) {
        // The lambda captures `bluezHost` by reference. `adapterCheck` is declared later, so it is
        // destroyed first.
        adapterCheck = std::make_unique<bluez::AdapterCheck>(
            [&host = *bluezHost] { return host.ProbeAdapter(); }, prompts);
        services.hardwareCheck = adapterCheck.get();
    }
    // The window and --headless serve automation clients; the one-shot runs do not.
    if (mode == Mode::Window || mode == Mode::Headless) services.automation = &atServer;
    COTAUpdateToolDlg dlg(services, MIRELO_VERSION_TEXT);
    if (bluezHost) {
        // The handlers capture `dlg` by reference. `dlg` lives until RunTool returns, after the
        // loop stops dispatching.
        bluezHost->SetDeviceChangeHandler([&dlg](uint32_t code) { dlg.OnDeviceChange(code); });
    } else {
        radio->Dongle().SetDeviceChangeHandler([&dlg](uint32_t code) { dlg.OnDeviceChange(code); });
        radio->Dongle().SetPowerHandler([&dlg](uint32_t code) { dlg.OnPowerBroadcast(code); });
    }
    LogTextPrinter printer(std::cout);
    // On a terminal the status log and the progress bar share it.
    const bool terminal = ::isatty(STDERR_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
    TerminalProgress bar(std::cout, std::cerr, terminal ? TerminalColumns() : 80);
    BatchEvents events(std::cout, UtcNow);
    std::unique_ptr<MainWindow> window;
    // The order of these branches decides where the log goes. JSON wins for update and batch, so
    // `update --json -q` still emits events. The window gets its own view. Scan and quiet runs get
    // no observer. Terminal one-shot runs get the bar, and everything else gets the plain printer.
    if ((mode == Mode::Batch || mode == Mode::Update) && run.json) {
        // The status log goes out as the units' unit_log events.
        dlg.Model().SetObserver(&events);
    } else if (mode == Mode::Window) {
        window = std::make_unique<MainWindow>(dlg);
        windowPrompts.SetOwner(window.get());
    } else if (mode == Mode::Scan || run.verbosity == Verbosity::Quiet) {
        // The status log stays off the list and off a quiet run's output.
    } else if (terminal && (mode == Mode::Update || mode == Mode::Demo || mode == Mode::Batch)) {
        dlg.Model().SetObserver(&bar);
    } else {
        dlg.Model().SetObserver(&printer);
    }
    // The window keeps the default signal handlers; every other mode only records the signal for
    // its driver to poll.
    if (mode != Mode::Window) {
        std::signal(SIGINT, OnStopSignal);
        std::signal(SIGTERM, OnStopSignal);
    }
    if (!dlg.OnInitDialog()) {
        // A lock that is not held is the case reported as another running copy; other init
        // failures print nothing here.
        if (!instanceLock.Held()) {
            std::cerr << "Another copy is running; its lock is "
                      << instanceLock.LockPath(COTAUpdateToolDlg::kInstanceMutexName).string()
                      << "\n";
        }
        // The observer is detached because printer, bar and events were declared after `dlg` and
        // are destroyed before it.
        dlg.Model().SetObserver(nullptr);
        return kExitUnavailable;
    }
    // The window's runs, its automation clients' included, are kept in the record.
    std::unique_ptr<ControllerRecord> record;
    if (mode == Mode::Window || mode == Mode::Headless) {
        // Window and headless runs are recorded. `run.store` may be null here, and
        // ControllerRecord is then given `run.recordError` to report.
        record = std::make_unique<ControllerRecord>(
            dlg, loop, run.store, RecordOrigin{HostName(), backend, MIRELO_VERSION_TEXT, UtcNow},
            run.recordError);
    }
    // On a real adapter the computer's own sleep stands for the simulated dongle's suspend.
    std::unique_ptr<bluez::SleepWatch> sleepWatch;
    if (bluezHost) {
        // Sleep and wake events of the computer reach the controller through the same power
        // handler the simulated dongle uses.
        sleepWatch = std::make_unique<bluez::SleepWatch>(
            loop, [&dlg](uint32_t code) { dlg.OnPowerBroadcast(code); });
        sleepWatch->Start();
    }

    int status = 0;
    OneShotOutput output{std::cerr};
    // The bar is used only on a terminal and never with JSON, which must stay machine-readable.
    output.bar = terminal && !run.json ? &bar : nullptr;
    output.verbosity = run.verbosity;
    output.stopSignal = &g_stopSignal;
    switch (mode) {
        case Mode::Window:
            window->show();
            loop.RunUntil([&dlg] { return dlg.Ended(); });
            break;
        case Mode::Headless: {
            // HeadlessStop is kept alive for the whole loop and is given the stop flag that
            // OnStopSignal sets.
            const HeadlessStop stop(dlg, loop, g_stopSignal);
            loop.RunUntil([&dlg] { return dlg.Ended(); });
            break;
        }
        case Mode::Update:
            // `run.store` is always set for Update, because main opened it before calling RunTool.
            status = RecordedUpdate(dlg, loop, *run.store, output,
                                    {HostName(), backend, MIRELO_VERSION_TEXT, UtcNow},
                                    run.json ? &events : nullptr)
                         .Run(run.request);
            break;
        case Mode::Scan:
            status = DeviceScan(dlg, loop, std::cout, std::cerr)
                         .Run(run.scanSeconds, run.json, &g_stopSignal);
            break;
        case Mode::Batch: {
            // After the aggregate initialisation the fields are set one by one. Events and bar
            // follow the same JSON and terminal rules as a one-shot run.
            BatchOutput batchOutput{std::cerr, nullptr, nullptr, nullptr, UtcNow};
            batchOutput.events = run.json ? &events : nullptr;
            batchOutput.bar = terminal && !run.json ? &bar : nullptr;
            batchOutput.stopSignal = &g_stopSignal;
            batchOutput.abortSignal = &g_abortSignal;
            // A copy is used, so the station, adapter and version fields are filled without
            // changing `run`.
            BatchRequest batch = run.batch;
            batch.station = HostName();
            batch.adapter = backend;
            batch.version = MIRELO_VERSION_TEXT;
            status = BatchRun(dlg, loop, *run.store, batchOutput).Run(batch);
            break;
        }
        case Mode::Demo: {
            DemoImages images(SampleDirectories());
            for (const auto& [device, kind] :
                 {std::pair{kDemoBootloaderDevice, DemoImages::Kind::Eeprom},
                  std::pair{kDemoVmUpgradeDevice, DemoImages::Kind::Flash}}) {
                // A failed first upgrade skips the second device, and its status is returned.
                if (status != 0) break;
                std::string imageError;
                const auto image = images.Path(kind, imageError);
                if (!image) {
                    std::cerr << "--demo: " << imageError << "\n";
                    // Missing sample images count as a usage error, not as a failed upgrade.
                    status = kExitUsage;
                    break;
                }
                UpdateRequest step;
                step.device = device;
                step.image = image->string();
                status = OneShotUpdate(dlg, loop, output).Run(step);
            }
            break;
        }
    }
    // The drain runs only when the controller has not ended on its own, for example after a
    // one-shot driver returns. The 150 ms timer lets pending posts run before OnClose.
    if (!dlg.Ended()) {
        // One more drain, so that the run's last lines are printed before the window closes.
        bool drained = false;
        loop.SetTimer(kDrainTimerId, 150, [&drained] { drained = true; });
        loop.RunUntil([&drained] { return drained; });
        loop.KillTimer(kDrainTimerId);
        dlg.OnClose();
    }
    // The observer is cleared on every path, for the same reason as after a failed init.
    dlg.Model().SetObserver(nullptr);
    return status;
}

// The selection forms of `batch` as the command line gives them.
struct BatchSelectionText {
    std::string devicesFile;
    std::optional<std::string> namePrefix;
    std::optional<std::string> nameRegex;
    std::optional<std::string> addressPrefix;
    bool all = false;
    // `method` filters by upgrade method only; it does not count as a way of naming units.
    std::string method;
};

// The selection forms combine: each one given is applied in turn. Given() then demands that at
// least one was set, so `--method` alone is refused.
bool MakeSelection(const BatchSelectionText& text, BatchSelection& selection, std::string& error) {
    if (!text.devicesFile.empty() && !selection.ReadList(text.devicesFile, error)) return false;
    if (text.namePrefix) selection.SetNamePrefix(*text.namePrefix);
    if (text.nameRegex && !selection.SetNameRegex(*text.nameRegex, error)) return false;
    if (text.addressPrefix) selection.SetAddressPrefix(*text.addressPrefix);
    if (text.all) selection.SetAll();
    if (selection.Given()) return true;
    error = "Name the units: --devices, --name-prefix, --name-regex, --address-prefix or --all";
    return false;
}

// The record at `path` (a PostgreSQL URL or an SQLite file), or at the default place (whose
// folder is made when writing).
std::unique_ptr<RecordStore> OpenRecord(std::string path, bool forWriting, std::string& error) {
    // A database URL is passed on as it is, with no default path and no existence check.
    if (IsDatabaseUrl(path)) return OpenRecordStore(path, forWriting, error);
    if (path.empty()) {
        const auto directory = sim::SimRadio::DefaultDataDirectory();
        if (directory.empty()) {
            error = "no data directory (HOME and XDG_DATA_HOME are unset); give --db";
            return nullptr;
        }
        std::error_code ignored;
        // Directories are created only when writing. A failure is ignored here, and opening the
        // store then reports it.
        if (forWriting) std::filesystem::create_directories(directory, ignored);
        path = (directory / "history.db").string();
    }
    std::error_code missing;
    // When reading, a missing file is reported here and not handed to OpenRecordStore.
    if (!forWriting && !std::filesystem::exists(path, missing)) {
        error = path + ": no such file";
        return nullptr;
    }
    return OpenRecordStore(path, forWriting, error);
}

struct HistoryOptions {
    HistoryFilter filter;
    std::string image;
    std::string format = "table";
    std::string db;
};

// `mirelo-ota history`: the rows of the record that pass the filters.
int RunHistory(HistoryOptions options) {
    std::string error;
    const auto store = OpenRecord(options.db, false, error);
    if (!store) {
        std::cerr << "The record cannot be read: " << error << "\n";
        return kExitUsage;
    }
    if (!options.image.empty()) {
        // The filter matches on the SHA-256 of the file's content, so a renamed copy of the same
        // image still matches.
        const auto sha = Sha256OfFile(options.image);
        if (!sha) {
            std::cerr << "--image: " << options.image << ": cannot be read\n";
            return kExitUsage;
        }
        options.filter.imageSha256 = *sha;
    }
    // The CLI check limits `format` to the three names, and anything else would fall back to the
    // table.
    const auto format = options.format == "csv"    ? HistoryPrinter::Format::Csv
                        : options.format == "json" ? HistoryPrinter::Format::Json
                                                   : HistoryPrinter::Format::Table;
    HistoryPrinter::Print(store->Rows(options.filter), format, std::cout);
    return kExitOk;
}

// This is applied to the top level and to update, scan and batch, all bound to the same `backend`
// and `options`. A flag written before or after the subcommand therefore lands in the same place.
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
const char* SimOnlyOption(const CLI::App& app, std::initializer_list<const CLI::App*> commands,
                          bool demo) {
    // --demo counts as simulated-only, because it relies on the built-in simulated fleet.
    if (demo) return "--demo";
    std::vector<const CLI::App*> all{&app};
    all.insert(all.end(), commands.begin(), commands.end());
    for (const CLI::App* command : all) {
        for (const char* name : {"--sim-devices", "--sim-dump", "--sim-speed"}) {
            // The first option found is returned, checking the top level before the subcommands in
            // the order given.
            if (command->count(name) > 0) return name;
        }
    }
    return nullptr;
}

// Every option and subcommand name the command line knows, for the nearest one to a
// mistyped word.
void CollectNames(const CLI::App& command, std::vector<std::string>& names) {
    for (const CLI::Option* option : command.get_options()) {
        // Long names get "--" and short names get "-", the forms a user types.
        for (const auto& name : option->get_lnames()) names.push_back("--" + name);
        for (const auto& name : option->get_snames()) names.push_back("-" + name);
    }
    // The filter accepts every subcommand, and the recursion also collects the names of nested
    // subcommands such as `image info`.
    for (const CLI::App* sub : command.get_subcommands([](const CLI::App*) { return true; })) {
        names.push_back(sub->get_name());
        CollectNames(*sub, names);
    }
}

// A parse error's message, then for each word of the command line that names no option or
// subcommand, the nearest valid one.
void ReportParseError(const CLI::App& app, const CLI::ParseError& error, int argc, char** argv) {
    std::cerr << error.what() << "\n";
    std::vector<std::string> names;
    CollectNames(app, names);
    const auto subcommands = app.get_subcommands([](const CLI::App*) { return true; });
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // Words after "--" are positional values and are never checked.
        if (word == "--") break;
        // A dash followed by a digit, such as "-5", is taken as a value, not an option.
        const bool option = word.size() > 1 && word[0] == '-' && !std::isdigit(word[1]);
        // Only the first word can be a subcommand; other plain words are option values.
        if (!option && i != 1) continue;
        // An attached value is cut off, so "--imge=a.xuv" is looked up as "--imge".
        const std::string key = option ? word.substr(0, word.find('=')) : word;
        if (std::find(names.begin(), names.end(), key) != names.end()) continue;
        // A first word naming a top-level subcommand is accepted as well.
        if (!option && std::any_of(subcommands.begin(), subcommands.end(),
                                   [&](const CLI::App* sub) { return sub->get_name() == key; })) {
            continue;
        }
        std::cerr << "\"" << key << "\" was not understood";
        // NearestWord may find no candidate close enough, in which case no suggestion is printed.
        if (const auto nearest = NearestWord(key, names)) {
            std::cerr << "; did you mean \"" << *nearest << "\"?";
        }
        std::cerr << "\n";
    }
    std::cerr << "Run with --help for more information.\n";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"mirelo-ota " MIRELO_VERSION_TEXT
                 ": puts new firmware on Bluetooth Low Energy devices over the air"};
    app.footer(kExitStatusHelp);
    app.set_version_flag("-V,--version", std::string("mirelo-ota ") + MIRELO_VERSION_TEXT);
    // Whether stdout is a terminal lets `image bytes` refuse to print binary to it.
    mirelo::ImageTool imageTool(std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1);
    // The image commands are registered first, and main dispatches them before any backend check.
    imageTool.Register(app);

    sim::SimOptions simOptions;
    // `sim` is the default, and AddSimOptions may override it at any command level.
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

    RunOptions run;
    UpdateRequest& request = run.request;
    CLI::App* update = app.add_subcommand("update", "Upgrade one device, then exit");
    update->footer(kExitStatusHelp);
    update->add_option("--image", request.image, "Image file")->required();
    update
        ->add_option("--device", request.device,
                     "Device address (any letter case) or name (exactly)")
        ->required();
    update->add_option("--min-voltage", request.minVoltageMv,
                       "Minimum battery voltage for the VM upgrade, in millivolts (this run only)");
    update->add_option("--challenge-key", request.challengeKey,
                       "Challenge-response key, 32 hex digits (this run only)");
    update->add_option("--scan-seconds", request.scanSeconds, "How long to look for the device")
        ->capture_default_str();
    update
        ->add_option("--timeout", request.timeoutSeconds,
                     "Abort a run that made no progress for S seconds (default: 120 plus the "
                     "image's transfer time at 15 ms per write)")
        ->check(CLI::PositiveNumber);
    update->add_flag("--force", request.force,
                     "Send an image whose kind does not suit the device's upgrade method");
    bool quiet = false;
    bool verbose = false;
    std::string updateDbPath;
    update->add_option("--db", updateDbPath,
                       "The record (SQLite); default $XDG_DATA_HOME/mirelo-ota/history.db");
    update->add_flag("--json", run.json,
                     "JSON lines on stdout, one object per event, as batch writes them");
    update->add_flag("-q,--quiet", quiet, "Print only the outcome and its error");
    update->add_flag("-v,--verbose", verbose, "Print the runner's own steps as well");
    AddSimOptions(*update, backend, simOptions);

    CLI::App* scan = app.add_subcommand("scan", "List the devices heard, then exit");
    scan->footer(kExitStatusHelp);
    scan->add_option("--seconds", run.scanSeconds, "How long to scan")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    scan->add_flag("--json", run.json, "One JSON object per line");
    AddSimOptions(*scan, backend, simOptions);

    CLI::App* batch =
        app.add_subcommand("batch", "Upgrade every matching unit, one after another, then exit");
    batch->footer(kExitStatusHelp);
    BatchRequest& batchRequest = run.batch;
    BatchSelectionText selection;
    std::string dbPath;
    batch->add_option("--image", batchRequest.unit.image, "Image file")->required();
    batch->add_option("--devices", selection.devicesFile,
                      "File of the units to upgrade: one address or name a line, # comments");
    batch->add_option("--name-prefix", selection.namePrefix, "Units whose name starts so");
    batch->add_option("--name-regex", selection.nameRegex,
                      "Units whose name contains a match of the regular expression");
    batch->add_option("--address-prefix", selection.addressPrefix,
                      "Units whose address starts so (any letter case)");
    batch->add_flag("--all", selection.all, "Every unit heard");
    batch
        ->add_option("--method", selection.method,
                     "Only units of this upgrade method: bootloader or vmupgrade")
        ->check(CLI::IsMember({"bootloader", "vmupgrade"}));
    batch->add_option("--count", batchRequest.count, "End once N units were updated")
        ->check(CLI::PositiveNumber);
    batch
        ->add_option("--idle-seconds", batchRequest.idleSeconds,
                     "End when no new unit was heard for S seconds; 0: run until stopped")
        ->capture_default_str();
    batch
        ->add_option("--unit-timeout", batchRequest.unit.timeoutSeconds,
                     "Abort a unit that made no progress for S seconds (default as update "
                     "--timeout)")
        ->check(CLI::PositiveNumber);
    batch->add_option("--retries", batchRequest.retries, "Further tries of a failed unit")
        ->capture_default_str();
    batch
        ->add_option("--scan-seconds", batchRequest.unit.scanSeconds,
                     "How long to look for a unit that is taken but no longer heard")
        ->capture_default_str();
    batch
        ->add_option("--min-voltage", batchRequest.unit.minVoltageMv,
                     "Minimum battery voltage for the VM upgrade, in millivolts")
        ->check(CLI::NonNegativeNumber);
    batch
        ->add_option("--challenge-key", batchRequest.unit.challengeKey,
                     "Challenge-response key, 32 hex digits")
        ->check(CLI::Validator(
            [](std::string& key) {
                // CLI11 treats an empty string as "valid"; any other text is the error message.
                return key.size() == 32 && IsValidKeyText(key) ? "" : "expected 32 hex digits";
            },
            "HEX32"));
    batch->add_option("--db", dbPath,
                      "The record: an SQLite file or a postgresql:// URL;"
                      " default $XDG_DATA_HOME/mirelo-ota/history.db");
    batch->add_flag("--json", run.json, "JSON lines on stdout, one object per event");
    AddSimOptions(*batch, backend, simOptions);

    CLI::App* history = app.add_subcommand("history", "Print the record of upgrade attempts");
    history->footer(kExitStatusHelp);
    HistoryOptions historyOptions;
    history->add_option("--image", historyOptions.image, "Attempts with this image's content")
        ->check(CLI::ExistingFile);
    history->add_option("--device", historyOptions.filter.device,
                        "Attempts on this unit: address (any letter case) or name");
    history
        ->add_option("--since", historyOptions.filter.since,
                     "Attempts started at or after this UTC date (YYYY-MM-DD[THH:MM:SS])")
        ->check(CLI::Validator(
            [](std::string& date) {
                // Only the length and the dash positions are checked. For example, "2020-13-99"
                // passes, and the record's filter receives it as given.
                return date.size() >= 10 && date[4] == '-' && date[7] == '-' ? ""
                                                                             : "expected "
                                                                               "YYYY-MM-DD";
            },
            "DATE"));
    history->add_option("--format", historyOptions.format, "table, csv or json (JSON lines)")
        ->capture_default_str()
        ->check(CLI::IsMember({"table", "csv", "json"}));
    history->add_option("--db", historyOptions.db,
                        "The record: an SQLite file or a postgresql:// URL;"
                        " default $XDG_DATA_HOME/mirelo-ota/history.db");

    try {
        app.parse(argc, argv);
        // This is thrown inside the try, so the clash is reported like any other parse error.
        if (quiet && verbose) throw CLI::ValidationError("-q and -v exclude each other");
    } catch (const CLI::CallForHelp& e) {
        // app.exit prints the help or version text and returns CLI11's status for it.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        ReportParseError(app, e, argc, argv);
        return kExitUsage;
    }
    // -q and -v cannot both be set here, because the parse step rejected that combination.
    run.verbosity = quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal;
    // The image tool runs before the simulated-only check, so its commands ignore --backend.
    if (imageTool.Chosen()) return imageTool.Run();
    if (backend == kBluezBackend) {
        // The check applies only with the BlueZ backend; the simulated radio takes every option.
        if (const char* option = SimOnlyOption(app, {update, scan, batch}, demo)) {
            std::cerr << option << " works with the simulated radio only, not with --backend "
                      << kBluezBackend << "\n";
            return kExitUsage;
        }
    }
    // History only reads the record, so it needs neither the radio nor the loop.
    if (*history) return RunHistory(historyOptions);
    if (*batch) {
        std::string error;
        if (!MakeSelection(selection, batchRequest.selection, error)) {
            std::cerr << error << "\n";
            return kExitUsage;
        }
        // An empty method leaves `batchRequest.method` unset, so units of either method qualify.
        if (!selection.method.empty()) {
            batchRequest.method = selection.method == "bootloader" ? UpgradeMethod::Bootloader
                                                                   : UpgradeMethod::VmUpgrade;
        }
        // The record opens before any unit is touched: one that cannot be written ends here.
        const auto store = OpenRecord(dbPath, true, error);
        // A batch that cannot open its record ends with a usage status before RunTool starts.
        if (!store) {
            std::cerr << "The record cannot be opened: " << error << "\n";
            return kExitUsage;
        }
        run.store = store.get();
        return RunTool(Mode::Batch, backend, simOptions, run, atOptions);
    }
    if (*update) {
        // As for a batch: a record that cannot be written ends here, before any device is
        // touched.
        std::string error;
        const auto store = OpenRecord(updateDbPath, true, error);
        if (!store) {
            std::cerr << "The record cannot be opened: " << error << "\n";
            return kExitUsage;
        }
        run.store = store.get();
        return RunTool(Mode::Update, backend, simOptions, run, atOptions);
    }
    if (*scan) return RunTool(Mode::Scan, backend, simOptions, run, atOptions);
    if (demo) return RunTool(Mode::Demo, backend, simOptions, run, atOptions);
    // The window opens without its record rather than not at all: the status log says why.
    const auto store = OpenRecord("", true, run.recordError);
    // The store may be null here, with `run.recordError` explaining why. The window still opens
    // and reports it.
    run.store = store.get();
    // With no subcommand and no --demo, the choice is between the window and --headless.
    return RunTool(headless ? Mode::Headless : Mode::Window, backend, simOptions, run, atOptions);
}

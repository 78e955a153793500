/*
 * Builds the tool's command line with CLI11: top-level flags and the update, scan, batch and
 * history subcommands, each option bound straight to a field of the options handed out afterwards.
 * Parse runs CLI11 and turns help, the version and parse mistakes into an exit status. It then
 * applies the checks CLI11 alone does not: options only the simulated radio takes, the adapter
 * name, and for batch the parallel settings and the unit selection. Chosen is read after Parse
 * returned no status, and tells which command or flag won; the subcommand pointers are set in the
 * constructor and owned by m_app.
 */
#include "tool/CommandLine.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include "app/ExitStatus.h"
#include "app/KeyBoxText.h"
#include "platform/AdapterLock.h"
#include "tool/AdapterNames.h"
#include "tool/ParseErrorReport.h"

namespace mirelo {

namespace {
// The most units a batch runs at once, and on one adapter.
constexpr uint32_t kMaxParallel = 64;
}  // namespace

// The description becomes the help's first line; whether stdout is a terminal is decided once here
// and handed to the image tool.
CommandLine::CommandLine()
    : m_app("mirelo-ota " MIRELO_VERSION_TEXT
            ": puts new firmware on Bluetooth Low Energy devices over the air"),
      m_imageTool(std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1) {
    // Each command prints the exit status table under its help, so every subcommand sets the same
    // footer.
    m_app.footer(kExitStatusHelp);
    m_app.set_version_flag("-V,--version", std::string("mirelo-ota ") + MIRELO_VERSION_TEXT);
    // The image tool adds its own options and subcommands to the top level; Parse and Chosen ask
    // it first whether it was picked.
    m_imageTool.Register(m_app);
    // Headless and demo are top-level flags, not subcommands; Chosen falls back to them only when
    // no subcommand was given.
    m_app.add_flag("--headless", m_headless,
                   "Run without a window: the status log on stdout, until SIGINT or SIGTERM");
    m_app.add_flag("--demo", m_demo,
                   "Upgrade one simulated device of each method with the sample images, then "
                   "exit");
    // The top level takes the radio options too, for the window, headless and demo runs; each
    // subcommand adds them again bound to the same fields, so a value lands in one field whichever
    // command it follows.
    AddBackendOptions(m_app);
    m_app
        .add_option("--at-port", m_options.at.port,
                    "Port of the AT command server (window and --headless)")
        ->capture_default_str();
    // capture_default_str shows the field's starting value in the help; ValidIPV4 rejects anything
    // but a dotted IPv4 address at parse time.
    m_app
        .add_option("--at-bind", m_options.at.bindAddress,
                    "IPv4 address the AT command server listens on; 0.0.0.0 for all "
                    "addresses (it has no authentication)")
        ->capture_default_str()
        ->check(CLI::ValidIPV4);
    AddUpdate();
    AddScan();
    AddBatch();
    AddHistory();
}

void CommandLine::AddUpdate() {
    m_update = m_app.add_subcommand("update", "Upgrade one device, then exit");
    m_update->footer(kExitStatusHelp);
    m_update->add_option("--image", m_options.request.image, "Image file")->required();
    m_update
        ->add_option("--device", m_options.request.device,
                     "Device address (any letter case) or name (exactly)")
        ->required();
    m_update->add_option(
        "--min-voltage", m_options.request.minVoltageMv,
        "Minimum battery voltage for the VM upgrade, in millivolts (this run only)");
    m_update->add_option("--challenge-key", m_options.request.challengeKey,
                         "Challenge-response key, 32 hex digits (this run only)");
    m_update
        ->add_option("--scan-seconds", m_options.request.scanSeconds,
                     "How long to look for the device")
        ->capture_default_str();
    // PositiveNumber rejects zero and negatives; when the option is absent the field keeps its
    // starting value.
    m_update
        ->add_option("--timeout", m_options.request.timeoutSeconds,
                     "Abort a run that made no progress for S seconds (default: 120 plus the "
                     "image's transfer time at 15 ms per write)")
        ->check(CLI::PositiveNumber);
    m_update->add_flag("--force", m_options.request.force,
                       "Send an image whose kind does not suit the device's upgrade method");
    // The same dbPath field serves update and batch, and the json field serves update, scan and
    // batch, so whichever command ran fills them.
    m_update->add_option("--db", m_options.dbPath,
                         "The record (SQLite); default $XDG_DATA_HOME/mirelo-ota/history.db");
    m_update->add_flag("--json", m_options.json,
                       "JSON lines on stdout, one object per event, as batch writes them");
    // Both flags may be given to CLI11; Parse rejects the pair and folds them into one verbosity.
    m_update->add_flag("-q,--quiet", m_quiet, "Print only the outcome and its error");
    m_update->add_flag("-v,--verbose", m_verbose, "Print the runner's own steps as well");
    AddBackendOptions(*m_update);
}

void CommandLine::AddScan() {
    m_scan = m_app.add_subcommand("scan", "List the devices heard, then exit");
    m_scan->footer(kExitStatusHelp);
    m_scan->add_option("--seconds", m_options.scanSeconds, "How long to scan")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    m_scan->add_flag("--json", m_options.json, "One JSON object per line");
    AddBackendOptions(*m_scan);
}

void CommandLine::AddBatch() {
    m_batch =
        m_app.add_subcommand("batch", "Upgrade every matching unit, one after another, then exit");
    m_batch->footer(kExitStatusHelp);
    m_batch->add_option("--image", m_options.batch.unit.image, "Image file")->required();
    // The selection options fill m_selection as plain text; MakeSelection turns them into the
    // batch's selection after the parse, where reading the file or compiling the regex can fail
    // with a message.
    m_batch->add_option("--devices", m_selection.devicesFile,
                        "File of the units to upgrade: one address or name a line, # comments");
    // The prefixes and the regex are optional so that an empty value given on purpose differs from
    // an option not given.
    m_batch->add_option("--name-prefix", m_selection.namePrefix, "Units whose name starts so");
    m_batch->add_option("--name-regex", m_selection.nameRegex,
                        "Units whose name contains a match of the regular expression");
    m_batch->add_option("--address-prefix", m_selection.addressPrefix,
                        "Units whose address starts so (any letter case)");
    m_batch->add_flag("--all", m_selection.all, "Every unit heard");
    // IsMember limits the text to the two method names, so Parse can map anything but bootloader
    // to VmUpgrade.
    m_batch
        ->add_option("--method", m_selection.method,
                     "Only units of this upgrade method: bootloader or vmupgrade")
        ->check(CLI::IsMember({"bootloader", "vmupgrade"}));
    m_batch->add_option("--count", m_options.batch.count, "End once N units were updated")
        ->check(CLI::PositiveNumber);
    m_batch
        ->add_option("--idle-seconds", m_options.batch.idleSeconds,
                     "End when no new unit was heard for S seconds; 0: run until stopped")
        ->capture_default_str();
    m_batch
        ->add_option("--unit-timeout", m_options.batch.unit.timeoutSeconds,
                     "Abort a unit that made no progress for S seconds (default as update "
                     "--timeout)")
        ->check(CLI::PositiveNumber);
    m_batch->add_option("--retries", m_options.batch.retries, "Further tries of a failed unit")
        ->capture_default_str();
    // CLI11's negated flag: --verify sets true and --no-verify sets false; with neither, the field
    // keeps its starting value.
    m_batch->add_flag("--verify,!--no-verify", m_options.batch.verify,
                      "Check each updated unit after its restart (default: on)");
    m_batch
        ->add_option("--scan-seconds", m_options.batch.unit.scanSeconds,
                     "How long to look for a unit that is taken but no longer heard")
        ->capture_default_str();
    m_batch
        ->add_option("--min-voltage", m_options.batch.unit.minVoltageMv,
                     "Minimum battery voltage for the VM upgrade, in millivolts")
        ->check(CLI::NonNegativeNumber);
    // The validator returns an empty string to accept and a message to reject.
    m_batch
        ->add_option("--challenge-key", m_options.batch.unit.challengeKey,
                     "Challenge-response key, 32 hex digits")
        ->check(CLI::Validator(
            [](std::string& key) {
                // The length is checked before IsValidKeyText, so 31 or 33 characters fail with
                // the same message whatever they are.
                return key.size() == 32 && IsValidKeyText(key) ? "" : "expected 32 hex digits";
            },
            "HEX32"));
    m_batch->add_option("--db", m_options.dbPath,
                        "The record: an SQLite file or a postgresql:// URL;"
                        " default $XDG_DATA_HOME/mirelo-ota/history.db");
    m_batch->add_flag("--json", m_options.json, "JSON lines on stdout, one object per event");
    AddParallelOptions();
    AddBackendOptions(*m_batch);
}

void CommandLine::AddParallelOptions() {
    ParallelOptions& parallel = m_options.parallel;
    m_batch
        ->add_option("--parallel", parallel.parallel,
                     "Units upgraded at once, each by a worker process of its own")
        ->capture_default_str()
        ->check(CLI::Range(1u, kMaxParallel));
    // Kept as text here; CheckParallel splits it, checks each name and treats the word all apart.
    m_batch->add_option("--adapters", parallel.adapters,
                        "Adapters the units are spread over: names separated by commas (hci0,hci1;"
                        " sim,sim-2 on the simulated radio), or all");
    m_batch
        ->add_option("--links-per-adapter", parallel.linksPerAdapter,
                     "Units at once on one adapter, at most")
        ->capture_default_str()
        ->check(CLI::Range(1u, kMaxParallel));
    // The upper bound is the number of simulated radios AdapterLock knows, not kMaxParallel.
    m_batch
        ->add_option("--sim-adapters", parallel.simAdapters,
                     "Simulated adapters, each hearing every simulated device")
        ->capture_default_str()
        ->check(CLI::Range(1, AdapterLock::kSimulatedRadios));
    m_batch
        ->add_option("--sim-airtime-links", parallel.simAirtimeLinks,
                     "Links a simulated adapter carries at full speed; more stretch its events")
        ->capture_default_str()
        ->check(CLI::Range(1u, kMaxParallel));
    // A worker of a batch's coordinator, which starts it with these: not in the help.
    m_batch->add_flag("--worker", parallel.worker)->group("");
    // Parse copies this into the simulated radio's air socket, together with --adapter.
    m_batch->add_option("--sim-air", parallel.simAir)->group("");
}

void CommandLine::AddHistory() {
    m_historyCommand = m_app.add_subcommand("history", "Print the record of upgrade attempts");
    m_historyCommand->footer(kExitStatusHelp);
    // ExistingFile turns a missing path into a parse error; RunHistory still reports a file it
    // cannot hash.
    m_historyCommand->add_option("--image", m_history.image, "Attempts with this image's content")
        ->check(CLI::ExistingFile);
    m_historyCommand->add_option("--device", m_history.filter.device,
                                 "Attempts on this unit: address (any letter case) or name");
    m_historyCommand
        ->add_option("--since", m_history.filter.since,
                     "Attempts started at or after this UTC date (YYYY-MM-DD[THH:MM:SS])")
        ->check(CLI::Validator(
            [](std::string& date) {
                // Only the shape is checked: at least 10 characters with dashes at index 4 and 7;
                // the digits and the optional time are not.
                return date.size() >= 10 && date[4] == '-' && date[7] == '-' ? ""
                                                                             : "expected "
                                                                               "YYYY-MM-DD";
            },
            "DATE"));
    m_historyCommand->add_option("--format", m_history.format, "table, csv or json (JSON lines)")
        ->capture_default_str()
        ->check(CLI::IsMember({"table", "csv", "json"}));
    // History has its own db field, so its --db does not touch the one update and batch use.
    m_historyCommand->add_option("--db", m_history.db,
                                 "The record: an SQLite file or a postgresql:// URL;"
                                 " default $XDG_DATA_HOME/mirelo-ota/history.db");
}

void CommandLine::AddBackendOptions(CLI::App& command) {
    // The check accepts only the two names ToolBackend::Create tells apart.
    command
        .add_option("--backend", m_options.backend,
                    "The radio: sim (simulated devices, the default) or bluez (a real adapter "
                    "through bluetoothd)")
        ->capture_default_str()
        ->check(CLI::IsMember({ToolBackend::kSim, ToolBackend::kBluez}));
    command
        .add_option("--sim-devices", m_options.sim.fleetFile,
                    "Fleet file (JSON) of simulated devices")
        ->check(CLI::ExistingFile);
    command.add_option("--sim-dump", m_options.sim.dumpDirectory,
                       "Directory where simulated devices write what they received");
    command.add_option("--sim-speed", m_options.sim.speed,
                       "Factor on the simulated link's timing; 0: no latency");
    // Each name is checked against the chosen backend in Parse, once the backend is known.
    command.add_option("--adapter", m_options.adapter,
                       "The adapter: hci0, hci1 ... with --backend bluez; sim, sim-2 ... on the "
                       "simulated radio (default: the first free one)");
}

// --demo counts as simulation-only because it upgrades simulated devices.
const char* CommandLine::SimOnlyOption() const {
    if (m_demo) return "--demo";
    // History is not searched because it takes no radio options; the casts give the braced list
    // one element type.
    for (const CLI::App* command :
         {static_cast<const CLI::App*>(&m_app), static_cast<const CLI::App*>(m_update),
          static_cast<const CLI::App*>(m_scan), static_cast<const CLI::App*>(m_batch)}) {
        for (const char* name : {"--sim-devices", "--sim-dump", "--sim-speed"}) {
            // count tells how often the option was given on that command, so a default value alone
            // never counts.
            if (command->count(name) > 0) return name;
        }
    }
    return nullptr;
}

bool CommandLine::CheckParallel(std::string& error) const {
    const ParallelOptions& parallel = m_options.parallel;
    const bool bluez = m_options.backend == ToolBackend::kBluez;
    if (bluez) {
        for (const char* name : {"--sim-adapters", "--sim-airtime-links"}) {
            if (m_batch->count(name) > 0) {
                error = std::string(name) + " works with the simulated radio only, not with " +
                        "--backend " + ToolBackend::kBluez;
                return false;
            }
        }
    }
    // A worker skips the adapter and link checks below; only the simulation-only test above
    // applies to it.
    if (parallel.worker) return true;
    if (m_batch->count("--adapters") > 0 && !m_options.adapter.empty()) {
        error =
            "--adapter and --adapters exclude each other: --adapters names every adapter a "
            "batch uses";
        return false;
    }
    if (!m_options.adapter.empty() && m_batch->count("--sim-adapters") > 0) {
        error =
            "--adapter and --sim-adapters exclude each other: --adapter names the one "
            "adapter a batch uses";
        return false;
    }
    // The adapters a batch spreads over before any list: one on bluetoothd or with a named
    // adapter, else the simulated count, e.g. 3 with --sim-adapters 3.
    uint32_t adapters = bluez || !m_options.adapter.empty() ? 1 : parallel.simAdapters;
    // The word all keeps the count above; a list replaces it with its length.
    if (m_batch->count("--adapters") > 0 && parallel.adapters != kAllAdapters) {
        const auto names = AdapterNames(parallel.adapters);
        for (size_t i = 0; i < names.size(); ++i) {
            if (!ValidAdapterName(m_options.backend, names[i], error)) {
                error = "--adapters: " + error;
                return false;
            }
            // Searches only the names before i, so the second of a repeated name is reported: in
            // hci0,hci1,hci0 the error comes at index 2.
            if (std::find(names.begin(), names.begin() + static_cast<long>(i), names[i]) !=
                names.begin() + static_cast<long>(i)) {
                error = "--adapters: " + names[i] + " is named twice";
                return false;
            }
        }
        // Reached only on the simulated radio, where the list itself says how many simulated
        // adapters there are.
        if (!bluez && m_batch->count("--sim-adapters") > 0) {
            error =
                "--sim-adapters and a list of --adapters exclude each other: the list names "
                "the simulated adapters";
            return false;
        }
        adapters = static_cast<uint32_t>(names.size());
    }
    // Every adapter on bluetoothd is known only once the batch asks for them.
    const bool countKnown = !(bluez && parallel.adapters == kAllAdapters);
    // EnoughLinks judges --parallel against the adapter count and --links-per-adapter; with bluez
    // and all the test is skipped.
    if (countKnown && !EnoughLinks(parallel.parallel, adapters, parallel.linksPerAdapter, error)) {
        return false;
    }
    return true;
}

// Each form given is applied in turn; Given decides at the end whether any of them chose units.
bool CommandLine::MakeSelection(std::string& error) {
    const BatchSelectionText& text = m_selection;
    BatchSelection& selection = m_options.batch.selection;
    // The devices file is read first, and a read failure ends the selection with its error.
    if (!text.devicesFile.empty() && !selection.ReadList(text.devicesFile, error)) return false;
    if (text.namePrefix) selection.SetNamePrefix(*text.namePrefix);
    if (text.nameRegex && !selection.SetNameRegex(*text.nameRegex, error)) return false;
    if (text.addressPrefix) selection.SetAddressPrefix(*text.addressPrefix);
    if (text.all) selection.SetAll();
    if (selection.Given()) return true;
    error = "Name the units: --devices, --name-prefix, --name-regex, --address-prefix or --all";
    return false;
}

std::optional<int> CommandLine::Parse(int argc, char** argv) {
    try {
        m_app.parse(argc, argv);
        // Thrown inside the try so this clash is reported like any other parse error, with
        // kExitUsage.
        if (m_quiet && m_verbose) throw CLI::ValidationError("-q and -v exclude each other");
    } catch (const CLI::CallForHelp& e) {
        // exit prints the help and returns CLI11's status for it.
        return m_app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return m_app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return m_app.exit(e);
    } catch (const CLI::ParseError& e) {
        ReportParseError(m_app, e, argc, argv);
        return kExitUsage;
    }
    m_options.verbosity = m_quiet     ? Verbosity::Quiet
                          : m_verbose ? Verbosity::Verbose
                                      : Verbosity::Normal;
    // An image tool command uses no radio, so the radio checks are skipped.
    if (m_imageTool.Chosen()) return std::nullopt;
    if (m_options.backend == ToolBackend::kBluez) {
        if (const char* option = SimOnlyOption()) {
            std::cerr << option << " works with the simulated radio only, not with --backend "
                      << ToolBackend::kBluez << "\n";
            return kExitUsage;
        }
    }
    // The error string lives only inside this if; an empty adapter means the first free one and is
    // not checked.
    if (std::string error; !m_options.adapter.empty() &&
                           !ValidAdapterName(m_options.backend, m_options.adapter, error)) {
        std::cerr << "--adapter: " << error << "\n";
        return kExitUsage;
    }
    // The batch checks run only when batch was given and history was not.
    if (*m_batch && !*m_historyCommand) {
        std::string error;
        if (!CheckParallel(error)) {
            std::cerr << error << "\n";
            return kExitUsage;
        }
        // The arguments after the program name are kept: for mirelo-ota batch --all, these are
        // batch and --all.
        m_options.parallel.arguments.assign(argv + 1, argv + argc);
        // A worker always writes JSON lines, whatever its arguments say.
        if (m_options.parallel.worker) m_options.json = true;
        // A worker's simulated radio uses its coordinator's air, on the adapter it was given.
        m_options.sim.airSocket = m_options.parallel.simAir;
        m_options.sim.adapter = m_options.adapter;
        if (!MakeSelection(error)) {
            std::cerr << error << "\n";
            return kExitUsage;
        }
        if (!m_selection.method.empty()) {
            m_options.batch.method = m_selection.method == "bootloader" ? UpgradeMethod::Bootloader
                                                                        : UpgradeMethod::VmUpgrade;
        }
    }
    return std::nullopt;
}

// The first match wins: the image tool, then each subcommand, then the demo and headless flags;
// with nothing chosen it is the window.
CommandLine::Command CommandLine::Chosen() const {
    if (m_imageTool.Chosen()) return Command::Image;
    if (*m_historyCommand) return Command::History;
    if (*m_batch) return Command::Batch;
    if (*m_update) return Command::Update;
    if (*m_scan) return Command::Scan;
    if (m_demo) return Command::Demo;
    return m_headless ? Command::Headless : Command::Window;
}

}  // namespace mirelo

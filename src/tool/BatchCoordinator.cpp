/*
 * Runs a parallel batch as a coordinator process. Run opens the record, checks the image, locks
 * adapters, closes attempts left open on them, starts the simulated air when needed and then
 * starts child copies of this program as workers. Each worker's output lines arrive through OnLine
 * and OnEvent, which answer unit asks from the shared UnitTable and relay other events. A 100 ms
 * timer drives Tick, which passes signals on and reaps workers, and OnExit may start replacements.
 * m_status keeps the coordinator's own failure, and Finish folds it with the workers' exit codes
 * into the tally's status.
 */
#include "tool/BatchCoordinator.h"

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <iostream>

#include "app/ExitStatus.h"
#include "batch/BatchImage.h"
#include "batch/BatchRun.h"
#include "batch/WorkerGate.h"
#include "tool/AdapterNames.h"
#include "tool/OpenRecord.h"
#include "tool/StopSignals.h"
#include "tool/ToolEnvironment.h"

namespace mirelo {

namespace {

// The options only the coordinator takes, and whether each takes a value.
constexpr std::pair<const char*, bool> kCoordinatorOptions[] = {
    {"--parallel", true},          {"--adapters", true}, {"--links-per-adapter", true},
    {"--sim-adapters", true},      {"--count", true},    {"--adapter", true},
    {"--sim-airtime-links", true},
};

}  // namespace

// Only a reference to `options` is kept, so they must outlive the coordinator.
BatchCoordinator::BatchCoordinator(const ToolOptions& options)
    : m_options(options),
      m_events(std::cout, UtcNow),
      m_table(options.batch.retries, options.batch.count),
      m_station(HostName()) {}

BatchCoordinator::~BatchCoordinator() = default;

std::vector<std::string> BatchCoordinator::WorkerArguments(const std::vector<std::string>& batch,
                                                           const std::string& adapter,
                                                           const std::string& air) {
    std::vector<std::string> args;
    for (size_t i = 0; i < batch.size(); ++i) {
        bool skipped = false;
        for (const auto& [name, takesValue] : kCoordinatorOptions) {
            if (batch[i] == name) {
                // A separate value is skipped with its option: {"--parallel", "4", "--image", "x",
                // "--count=3"} leaves {"--image", "x"} before --worker.
                if (takesValue) ++i;
                skipped = true;
            } else if (batch[i].rfind(std::string(name) + "=", 0) == 0) {
                skipped = true;
            }
            if (skipped) break;
        }
        if (!skipped) args.push_back(batch[i]);
    }
    args.push_back("--worker");
    // The batch's own --adapter was stripped above; an empty adapter adds none, so the worker uses
    // the backend's default.
    if (!adapter.empty()) args.insert(args.end(), {"--adapter", adapter});
    if (!air.empty()) args.insert(args.end(), {"--sim-air", air});
    return args;
}

int BatchCoordinator::Run() {
    // A worker that ended leaves a closed pipe: writing to it is an error, not the end.
    std::signal(SIGPIPE, SIG_IGN);
    CatchStopSignals();
    std::string error;
    m_store = OpenRecord(m_options.dbPath, true, error);
    if (!m_store) {
        std::cerr << "The record cannot be opened: " << error << "\n";
        return kExitUsage;
    }
    BatchImage image;
    // Checked before any adapter is locked, so a bad image ends the run with Open's status and no
    // lock held.
    if (const int status =
            image.Open(m_options.batch.unit.image, m_options.batch.method, std::cerr)) {
        return status;
    }
    if (const auto failed = LockAdapters()) return *failed;
    nlohmann::json names = nlohmann::json::array();
    for (const Adapter& adapter : m_adapters) {
        // The coordinator holds every adapter's lock, so an attempt left open on one is no
        // worker's: the workers do not close any.
        if (!CloseInterruptedAttempts(*m_store, m_station, adapter.name, UtcNow(), std::cerr)) {
            return kExitUsage;
        }
        names.push_back(adapter.name);
    }
    // Comes after LockAdapters because the air is built from the locked adapters' names.
    if (const auto failed = StartAir()) return *failed;
    if (m_options.json) {
        m_events.Emit("batch_started", {{"image_path", image.path},
                                        {"image_size", image.fileSize},
                                        {"image_sha256", image.sha256},
                                        {"station", m_station},
                                        {"version", MIRELO_VERSION_TEXT},
                                        {"parallel", m_options.parallel.parallel},
                                        {"adapters", names}});
    }
    // Start time for the units-per-hour figure Finish reports.
    m_startMs = m_loop.Now();
    StartWorkers();
    m_loop.SetTimer(kTickTimerId, kTickMs, [this] { Tick(); });
    // AllDone also holds when no worker was started.
    m_loop.RunUntil([this] { return AllDone(); });
    m_loop.KillTimer(kTickTimerId);
    return Finish();
}

std::optional<int> BatchCoordinator::LockAdapters() {
    const ParallelOptions& parallel = m_options.parallel;
    const bool bluez = m_options.backend == ToolBackend::kBluez;
    std::vector<std::string> names;
    // Names come from, in order: an explicit --adapters list, --adapter, or, on bluetoothd with
    // --adapters all, the kernel's list; otherwise none, and unnamed locks follow below.
    if (!parallel.adapters.empty() && parallel.adapters != kAllAdapters) {
        names = AdapterNames(parallel.adapters);
    } else if (!m_options.adapter.empty()) {
        names = {m_options.adapter};
    } else if (bluez && parallel.adapters == kAllAdapters) {
        names = SystemAdapters();
        if (names.empty()) {
            std::cerr << "No Bluetooth adapter found (/sys/class/bluetooth lists none).\n";
            return kExitUnavailable;
        }
        // With --parallel 6 over two kernel adapters of 2 links each, this returns kExitUsage
        // before any lock is taken.
        if (std::string error;
            !EnoughLinks(parallel.parallel, names.size(), parallel.linksPerAdapter, error)) {
            std::cerr << error << "\n";
            return kExitUsage;
        }
    }
    for (const std::string& name : names) {
        auto lock = std::make_unique<AdapterLock>();
        if (!lock->AcquireNamed(name)) {
            std::cerr << lock->InUseText(name) << "\n";
            return kExitUnavailable;
        }
        m_adapters.push_back({name, true, std::move(lock)});
    }
    // Without names: bluetoothd's default adapter, or the first free simulated ones.
    const uint32_t unnamed = !names.empty() ? 0 : bluez ? 1 : parallel.simAdapters;
    // On the simulated radio with no names and --sim-adapters 3, three free simulated adapters are
    // acquired by backend.
    for (uint32_t i = 0; i < unnamed; ++i) {
        auto lock = std::make_unique<AdapterLock>();
        const auto name = lock->Acquire(m_options.backend);
        if (!name) {
            std::cerr << lock->InUseText(m_options.backend) << "\n";
            return kExitUnavailable;
        }
        // A simulated adapter found this way is passed to workers by name; bluetoothd's default
        // stays unnamed, so workers use their own default.
        m_adapters.push_back({*name, !bluez, std::move(lock)});
    }
    return std::nullopt;
}

std::optional<int> BatchCoordinator::StartAir() {
    if (m_options.backend != ToolBackend::kSim) return std::nullopt;
    sim::AirSettings settings;
    for (const Adapter& adapter : m_adapters) settings.adapters.push_back(adapter.name);
    settings.linksPerAdapter = static_cast<int>(m_options.parallel.linksPerAdapter);
    settings.airtimeLinks = static_cast<int>(m_options.parallel.simAirtimeLinks);
    std::string error;
    // If Create fails, m_hostServer stays null and the single check below reports Create's error.
    m_simAir = sim::SimAir::Create(m_loop, m_options.sim, settings, error);
    if (m_simAir) {
        std::error_code tempError;
        const auto temp = std::filesystem::temp_directory_path(tempError);
        m_hostServer = sim::HostServer::Start(
            m_loop, [this](const std::string& adapter) { return m_simAir->OpenHost(adapter); },
            tempError ? std::filesystem::path("/tmp") : temp, error);
    }
    if (!m_hostServer) {
        std::cerr << "The simulated air cannot be started: " << error << "\n";
        return kExitUsage;
    }
    // A pulled adapter's workers see their dongle go, as a single run does.
    m_simAir->SetUnplugHandler(
        [this](const std::string& adapter) { m_hostServer->AdapterGone(adapter); });
    // Every worker gets this path through --sim-air.
    m_air = m_hostServer->SocketPath().string();
    return std::nullopt;
}

void BatchCoordinator::StartWorkers() {
    const auto live = [this](size_t adapter) {
        return std::count_if(m_workers.begin(), m_workers.end(), [&](const auto& worker) {
            return worker->adapter == adapter && worker->process->Running();
        });
    };
    // Live workers are recounted on each pass, so each started worker counts before the next
    // choice.
    for (;;) {
        size_t running = 0;
        for (size_t a = 0; a < m_adapters.size(); ++a) running += static_cast<size_t>(live(a));
        if (running >= m_options.parallel.parallel) return;
        // The adapter with the fewest workers among those with free links.
        std::optional<size_t> chosen;
        for (size_t a = 0; a < m_adapters.size(); ++a) {
            if (m_adapters[a].failed || live(a) >= m_options.parallel.linksPerAdapter) continue;
            // Strict < keeps the lowest index on ties: --parallel 3 over two adapters of 2 links
            // starts on adapters 0, 1, 0.
            if (!chosen || live(a) < live(*chosen)) chosen = a;
        }
        // Stops when every adapter is failed or full, or when a start fails.
        if (!chosen || !StartWorker(*chosen)) return;
    }
}

bool BatchCoordinator::StartWorker(size_t adapter) {
    auto worker = std::make_unique<Worker>();
    // Ids are indexes into m_workers, so a replacement gets a new id and none is reused.
    worker->id = static_cast<int>(m_workers.size());
    worker->adapter = adapter;
    const Adapter& on = m_adapters[adapter];
    std::vector<std::string> argv{"mirelo-ota"};
    const auto args = WorkerArguments(m_options.parallel.arguments, on.named ? on.name : "", m_air);
    argv.insert(argv.end(), args.begin(), args.end());
    // The callback holds a reference to the Worker itself; moving its unique_ptr into m_workers
    // does not move it.
    Worker& added = *worker;
    worker->process = std::make_unique<WorkerProcess>(
        m_loop, "/proc/self/exe", argv,
        [this, &added](bool error, const std::string& line) { OnLine(added, error, line); });
    if (!worker->process->StartError().empty()) {
        std::cerr << "A worker cannot be started: " << worker->process->StartError() << "\n";
        // m_status blocks replacements in OnExit and becomes Finish's early status; the failed
        // worker is dropped.
        m_status = kExitUnavailable;
        return false;
    }
    m_workers.push_back(std::move(worker));
    return true;
}

void BatchCoordinator::OnLine(Worker& worker, bool error, const std::string& line) {
    // Lines flagged as errors, and stdout lines that are not a JSON object, are echoed to
    // std::cerr; parse with exceptions off yields a non-object on bad input.
    auto event = error ? nlohmann::json() : nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) {
        std::cerr << line << "\n" << std::flush;
        return;
    }
    OnEvent(worker, std::move(event));
}

void BatchCoordinator::OnEvent(Worker& worker, nlohmann::json event) {
    const std::string kind = event.value("event", "");
    const std::string address = event.value("address", "");
    if (kind == "unit_ask") {
        // The answer also depends on whether a stop signal has arrived, and is sent back to the
        // worker as one line.
        const auto answer =
            m_table.Ask(worker.id, address, event.value("name", ""), StopSignal() != 0);
        worker.process->Send(WorkerGate::AnswerLine(answer));
        return;
    }
    if (kind == "unit_state") {
        // Unknown state names are ignored.
        if (const auto state = UnitStateNamed(event.value("state", ""))) {
            m_table.Ended(worker.id, address, *state, event.value("held", false));
        }
        return;
    }
    if (kind == "batch_ended") {
        // A worker that failed with no failed unit could not write the record.
        worker.recordFailed = event.value("exit_status", 0) == kExitFailed &&
                              event.value("failed", 0) + event.value("not_verified", 0) == 0;
        return;
    }
    // Swallowed: the coordinator emitted its own batch_started.
    if (kind == "batch_started") return;
    // Every worker hears every unit: the batch reports it once.
    if (kind == "unit_seen" && !m_table.Seen(address, event.value("name", ""))) return;
    // In JSON mode every remaining event is passed on with the adapter name added; in text mode
    // only unit_log lines print, prefixed with the unit's label.
    if (m_options.json) {
        event["adapter"] = m_adapters[worker.adapter].name;
        m_events.Write(event);
    } else if (kind == "unit_log") {
        std::cout << m_table.Label(address) << ": " << event.value("line", "") << "\n"
                  << std::flush;
    }
}

void BatchCoordinator::Tick() {
    const int stop = StopSignal();
    const int abort = AbortSignal();
    if (stop && !m_relayedStop) {
        m_relayedStop = stop;
        // The first stop signal is relayed once, as the same signal, to every worker.
        for (const auto& worker : m_workers) worker->process->Signal(stop);
        std::cerr << "Stopping: the units under way finish and no other is taken; a second "
                     "SIGINT or SIGTERM aborts them.\n"
                  << std::flush;
    }
    if (abort && !m_relayedAbort) {
        m_relayedAbort = true;
        // Passed on as the other stop signal: one the same as the first, sent while that is
        // still pending, would merge with it.
        const int second = m_relayedStop == SIGINT ? SIGTERM : SIGINT;
        for (const auto& worker : m_workers) worker->process->Signal(second);
        // After the abort the workers get kAbortGraceMs (45 s) before SIGKILL is sent on each
        // later tick.
        m_killAtMs = m_loop.Now() + kAbortGraceMs;
    }
    if (m_killAtMs && m_loop.Now() >= *m_killAtMs) {
        for (const auto& worker : m_workers) worker->process->Signal(SIGKILL);
    }
    // A worker's last lines are handled before its end: they may settle its unit.
    for (size_t i = 0; i < m_workers.size(); ++i) {
        Worker& worker = *m_workers[i];
        // Skips workers already reaped or with output still unread; a Reap with no status leaves
        // the worker for a later tick.
        if (!worker.process->Running() || !worker.process->Drained()) continue;
        if (const auto status = worker.process->Reap()) OnExit(worker, *status);
    }
}

void BatchCoordinator::OnExit(Worker& worker, int waitStatus) {
    // A worker ended by a signal leaves exitStatus empty, which counts as lost below.
    if (WIFEXITED(waitStatus)) worker.exitStatus = WEXITSTATUS(waitStatus);
    Adapter& adapter = m_adapters[worker.adapter];
    // The unit the worker still held, if any, is released from the table and its open attempt is
    // closed as interrupted.
    if (const auto address = m_table.Abandon(worker.id)) CloseAbandoned(worker, *address);
    if (worker.exitStatus == kExitUnavailable && !adapter.failed) {
        adapter.failed = true;
        std::cerr << "Adapter " << adapter.name << " failed; it takes no more units.\n"
                  << std::flush;
    }
    // A worker killed, or one whose adapter failed, leaves a slot that another worker takes
    // on an adapter with free links; a worker that ended by itself found nothing more to do.
    const bool lost = !worker.exitStatus || worker.exitStatus == kExitUnavailable;
    // Replacements are capped at --parallel over the whole batch, not per slot, and stop once a
    // stop signal or a coordinator failure has come.
    if (lost && !StopSignal() && m_status == 0 &&
        m_replacements < static_cast<int>(m_options.parallel.parallel)) {
        ++m_replacements;
        StartWorkers();
    }
}

void BatchCoordinator::CloseAbandoned(const Worker& worker, const std::string& address) {
    HistoryFilter filter;
    filter.device = address;
    const std::string& adapter = m_adapters[worker.adapter].name;
    for (AttemptRecord row : m_store->Rows(filter)) {
        // Only attempts still open (no outcome) by this station on this worker's adapter are
        // closed; a failed write sets kExitFailed and the other rows are still tried.
        if (!row.outcome.empty() || row.station != m_station || row.adapter != adapter) continue;
        row.ended_at = UtcNow();
        row.outcome = "interrupted";
        row.reason = "Its worker process ended before the attempt did.";
        std::string error;
        if (!m_store->End(row, error)) {
            std::cerr << "The record cannot be written: " << error << "\n";
            m_status = kExitFailed;
            continue;
        }
        std::cerr << m_table.Label(address) << ": interrupted (attempt " << row.attempt << ": "
                  << row.reason << ")\n"
                  << std::flush;
        if (m_options.json) m_events.UnitEnded(row, true);
    }
}

bool BatchCoordinator::AllDone() const {
    return std::all_of(m_workers.begin(), m_workers.end(),
                       [](const auto& worker) { return !worker->process->Running(); });
}

int BatchCoordinator::Finish() {
    const auto exited = [this](int status) {
        return std::count_if(m_workers.begin(), m_workers.end(),
                             [&](const auto& worker) { return worker->exitStatus == status; });
    };
    int early = m_status;
    // Order of precedence: the coordinator's own failure, any worker's usage exit, every worker
    // unavailable, then a record failure; killed workers have no exit status and count toward
    // none.
    if (early == 0 && exited(kExitUsage) > 0) early = kExitUsage;
    // Every adapter failed: the batch had none.
    if (early == 0 && !m_workers.empty() &&
        exited(kExitUnavailable) == static_cast<long>(m_workers.size())) {
        early = kExitUnavailable;
    }
    const bool recordFailed = std::any_of(m_workers.begin(), m_workers.end(),
                                          [](const auto& worker) { return worker->recordFailed; });
    if (early == 0 && recordFailed) early = kExitFailed;
    const BatchTally tally = m_table.Tally();
    const int status = tally.Status(early, StopSignal());
    tally.Report(std::cerr, m_options.json ? &m_events : nullptr,
                 tally.UnitsPerHour(m_loop.Now() - m_startMs), status, true);
    return status;
}

}  // namespace mirelo

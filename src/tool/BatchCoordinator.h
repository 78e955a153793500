#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch/BatchEvents.h"
#include "batch/UnitTable.h"
#include "platform/AdapterLock.h"
#include "platform/PollEventLoop.h"
#include "record/RecordStore.h"
#include "sim/HostServer.h"
#include "sim/SimAir.h"
#include "tool/ToolOptions.h"
#include "tool/WorkerProcess.h"

namespace mirelo {

// A batch of several units at once: it holds the lock of every adapter it uses and starts a
// worker process per unit slot (an ordinary batch of one link, each unit on exactly the path
// of a single upgrade), at most --links-per-adapter on an adapter. It answers the workers'
// asks for units from one table of the batch, relays their output with each line naming its
// unit, passes stop signals on, and ends with one tally and the batch's exit status.
class BatchCoordinator {
public:
    // How long workers get to end after the second stop signal before they are killed.
    static constexpr uint32_t kAbortGraceMs = 45000;
    static constexpr uint32_t kTickMs = 100;
    static constexpr uint32_t kTickTimerId = 0x0A20;

    explicit BatchCoordinator(const ToolOptions& options);
    ~BatchCoordinator();

    // Runs the batch; its exit status (ExitStatus.h).
    int Run();

    // The command line of a worker: the batch's own, without the options only the coordinator
    // takes, on `adapter` (empty: the backend's default one) and the simulated air at `air`.
    static std::vector<std::string> WorkerArguments(const std::vector<std::string>& batch,
                                                    const std::string& adapter,
                                                    const std::string& air);

private:
    struct Adapter {
        std::string name;
        bool named = true;  // false: the backend's default adapter, passed to no worker
        std::unique_ptr<AdapterLock> lock;
        bool failed = false;
    };
    struct Worker {
        int id = 0;
        size_t adapter = 0;
        std::unique_ptr<WorkerProcess> process;
        std::optional<int> exitStatus;  // once reaped: the exit code, or none when killed
        bool recordFailed = false;      // it ended with a failure no unit of its explains
    };

    // Locks the adapters the batch uses; an exit status when it cannot.
    std::optional<int> LockAdapters();
    // On the simulated radio: starts the air every worker's radio shares (the fleet's devices
    // heard by every simulated adapter) and serves it on a socket the workers reach it by; an
    // exit status when it cannot.
    std::optional<int> StartAir();
    // Starts workers on the adapters with free links until --parallel run.
    void StartWorkers();
    bool StartWorker(size_t adapter);
    void OnLine(Worker& worker, bool error, const std::string& line);
    void OnEvent(Worker& worker, nlohmann::json event);
    // Relays stop signals, reaps ended workers and kills them after the grace period.
    void Tick();
    void OnExit(Worker& worker, int waitStatus);
    // Completes the attempt of `address` the worker left open on its adapter as interrupted.
    void CloseAbandoned(const Worker& worker, const std::string& address);
    bool AllDone() const;
    int Finish();

    const ToolOptions& m_options;
    PollEventLoop m_loop;
    BatchEvents m_events;
    std::unique_ptr<RecordStore> m_store;
    UnitTable m_table;
    std::string m_station;
    std::string m_air;  // the socket of the simulated air; empty: none
    std::vector<Adapter> m_adapters;
    std::vector<std::unique_ptr<Worker>> m_workers;
    int m_replacements = 0;
    int m_relayedStop = 0;
    bool m_relayedAbort = false;
    std::optional<uint64_t> m_killAtMs;
    uint64_t m_startMs = 0;
    int m_status = 0;
    // Declared last: the server's hosts go before the air, and both before the loop's users.
    std::unique_ptr<sim::SimAir> m_simAir;
    std::unique_ptr<sim::HostServer> m_hostServer;
};

}  // namespace mirelo

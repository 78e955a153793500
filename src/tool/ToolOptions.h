#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/OneShotUpdate.h"
#include "automation/AtServer.h"
#include "batch/BatchRun.h"
#include "record/RecordStore.h"
#include "sim/SimRadio.h"
#include "tool/ToolBackend.h"

namespace mirelo {

// How a batch runs several units at once: one worker process per unit slot, spread over
// adapters, under the batch's own process as their coordinator.
struct ParallelOptions {
    uint32_t parallel = 1;  // units at once; 1 without --adapters: no workers
    // --adapters as given: names separated by commas, or "all"; empty: the default adapter.
    std::string adapters;
    uint32_t linksPerAdapter = 4;
    uint32_t simAdapters = 1;      // simulated adapters the batch creates
    uint32_t simAirtimeLinks = 6;  // links a simulated adapter's air carries at full speed
    // A worker of a coordinator (hidden options): no adapter lock, JSON lines on stdout, each
    // unit asked for on stdin.
    bool worker = false;
    std::string simAir;  // the coordinator's simulated air, a Unix socket; empty: none
    // The command line after the program's name (the subcommand included), which the workers
    // are given.
    std::vector<std::string> arguments;

    // Whether this batch is the coordinator of workers.
    bool Coordinates() const { return !worker && (parallel > 1 || !adapters.empty()); }
};

// What the command line asks of a run of the controller besides its mode.
struct ToolOptions {
    std::string backend = ToolBackend::kSim;
    // The adapter to drive (e.g. hci1 or sim-2); empty: the backend's default one.
    std::string adapter;
    sim::SimOptions sim;
    AtServerOptions at;
    UpdateRequest request;
    Verbosity verbosity = Verbosity::Normal;
    uint32_t scanSeconds = 10;
    bool json = false;
    BatchRequest batch;
    ParallelOptions parallel;
    // The record that update and batch write; empty for the default one.
    std::string dbPath;
};

}  // namespace mirelo

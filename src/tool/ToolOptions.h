#pragma once

#include <cstdint>
#include <string>

#include "app/OneShotUpdate.h"
#include "automation/AtServer.h"
#include "batch/BatchRun.h"
#include "record/RecordStore.h"
#include "sim/SimRadio.h"
#include "tool/ToolBackend.h"

namespace mirelo {

// What the command line asks of a run of the controller besides its mode.
struct ToolOptions {
    std::string backend = ToolBackend::kSim;
    std::string adapter;  // --backend bluez: the adapter's name ("hci1"); empty: the first
    sim::SimOptions sim;
    AtServerOptions at;
    UpdateRequest request;
    Verbosity verbosity = Verbosity::Normal;
    uint32_t scanSeconds = 10;
    bool json = false;
    BatchRequest batch;
    // The record that update and batch write; empty for the default one.
    std::string dbPath;
};

}  // namespace mirelo

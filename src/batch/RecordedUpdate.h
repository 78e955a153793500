#pragma once

#include <functional>
#include <string>

#include "app/OneShotUpdate.h"
#include "batch/BatchEvents.h"
#include "record/RecordStore.h"

namespace mirelo {

// Who writes an attempt's row: the station, its adapter, the tool's version and the clock.
struct RecordOrigin {
    std::string station;
    std::string adapter;
    std::string version;
    std::function<std::string()> utcNow;
};

// One `update` with its attempt in the record, as a batch keeps it: the row is written when
// the device is found (before its connection) and completed at the run's end, so that a
// later batch with the same image skips a unit updated this way. With `events`, the run is
// reported in a batch's JSON-lines events, for its one unit; its progress lines become
// unit_progress events.
class RecordedUpdate {
public:
    RecordedUpdate(COTAUpdateToolDlg& dlg, EventLoop& loop, RecordStore& store,
                   const OneShotOutput& output, RecordOrigin origin, BatchEvents* events = nullptr);

    // Runs the update and answers its exit status (ExitStatus.h); a record that cannot be
    // written is a usage error before any device is touched, or a failure of the run once
    // the device was found.
    int Run(const UpdateRequest& request);

private:
    COTAUpdateToolDlg& m_dlg;
    EventLoop& m_loop;
    RecordStore& m_store;
    OneShotOutput m_output;
    RecordOrigin m_origin;
    BatchEvents* m_events;
};

}  // namespace mirelo

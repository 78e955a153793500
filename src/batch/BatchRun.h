#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/OTAUpdateToolDlg.h"
#include "app/OneShotUpdate.h"
#include "app/TerminalProgress.h"
#include "batch/BatchEvents.h"
#include "batch/BatchGate.h"
#include "batch/BatchImage.h"
#include "batch/BatchSelection.h"
#include "batch/BatchTally.h"
#include "record/RecordStore.h"

namespace mirelo {

// What a production batch is asked to do.
struct BatchRequest {
    // The image and the settings of every unit's run; its device is set per unit, its
    // time-out is the unit time-out.
    UpdateRequest unit;
    BatchSelection selection;
    std::optional<uint32_t> count;  // end once this many units were updated
    uint32_t idleSeconds = 60;      // end when no new unit was seen for so long; 0: never
    uint32_t retries = 1;           // further tries of a unit whose failure a retry may mend
    // Only units of this upgrade method: a unit found to run the other one is let go as the
    // Abort button does before any of the image is sent, and recorded as skipped.
    std::optional<UpgradeMethod> method;
    // Check each updated unit once it restarted (UnitVerification); a unit that fails the
    // check is recorded as not verified and not tried again.
    bool verify = true;
    std::string station;
    std::string adapter;
    std::string version;
};

// Where a batch reports and what may stop it.
struct BatchOutput {
    std::ostream& err;  // one line per unit's end and the summary
    BatchEvents* events = nullptr;
    // First SIGINT or SIGTERM: take no new unit. Second: abort the unit in progress.
    const std::atomic<int>* stopSignal = nullptr;
    const std::atomic<int>* abortSignal = nullptr;
    std::function<std::string()> utcNow;
    // On a terminal: a live bar for the unit in progress (the status log's view), and the
    // batch's tally after each unit.
    TerminalProgress* bar = nullptr;
    // A worker of a batch of several processes: asked before each claim and told each unit's
    // state after it. The worker's coordinator holds its adapter's lock, closed the attempts
    // left open on it and prints the batch's tally.
    BatchGate* gate = nullptr;
};

// Upgrades every advertising unit the selection matches, one after another in the order they
// were first heard, each through the same runner as `update`. Every unit is claimed in the
// record before its connection: the claim inserts the attempt's row, completed at the unit's
// end. A unit already recorded as updated with the same image content is skipped. A unit whose
// attempt another batch or station has open is held: it stays pending, and the claim is tried
// again once it is heard after a pause, so that the batch goes on with other units meanwhile.
// A failed unit is tried again after the others, unless its failure is one a retry cannot
// mend; only this batch's own attempts count towards its retries.
class BatchRun {
public:
    static constexpr uint32_t kWaitTimerId = 0x0A16;
    static constexpr uint32_t kMethodTimerId = 0x0A17;
    static constexpr uint32_t kTickMs = 200;
    static constexpr uint32_t kHostStartMs = 10000;
    // How long a new scan runs before a retry is taken, so that units not tried yet go first.
    static constexpr uint32_t kRetrySettleMs = 1000;
    // How long a held unit waits before its claim is tried again.
    static constexpr uint32_t kHeldRecheckMs = 1000;

    BatchRun(COTAUpdateToolDlg& dlg, EventLoop& loop, RecordStore& store,
             const BatchOutput& output);

    // Runs the batch and answers its exit status (ExitStatus.h).
    int Run(const BatchRequest& request);
    BatchTally Tally() const;

private:
    using State = UnitState;
    struct Unit {
        std::string address;  // lower case
        std::string name;
        int attempts = 0;  // this batch's own
        State state = State::Pending;
        // When its claim was last refused because another attempt on it is open, or its
        // coordinator said "later" (another worker has it, or the units under way could reach
        // --count); none while nothing holds it back.
        std::optional<uint64_t> heldAtMs;
        // Whether its hold was reported; a coordinator's "later" pauses it without a report.
        bool holdSaid = false;
    };

    // Adds the listed units not known yet; whether any was new.
    bool Collect();
    // The next unit to take: of those pending and heard in the current scan, the least tried,
    // first heard first; a held unit only once its pause is over.
    Unit* Next();
    // Claims one unit and skips it, runs it, or leaves it held; false when the batch must end
    // (status set).
    bool Take(Unit& unit);
    // Asks the gate whether to take the unit; false when not (m_stopTaking set when no unit
    // is to be taken any more).
    bool Admit(Unit& unit);
    void Resolve(const Unit& unit);
    // "address name", as the unit's lines name it.
    static std::string Label(const Unit& unit);
    // Marks the unit held by another attempt, reporting it the first time.
    void Hold(Unit& unit);
    // Runs the unit through the update runner, its attempt's row `row` claimed (open)
    // meanwhile and completed at its end; false when the row could not be written.
    bool RunUnit(Unit& unit, AttemptRecord& row);
    bool Finished() const;
    bool Record(AttemptRecord& row, bool begin);
    // Lets the loop run for one tick; false on a stop or the tool's end.
    bool Tick();
    int Signal(const std::atomic<int>* signal) const;
    int Finish();
    void EnsureScanning();

    COTAUpdateToolDlg& m_dlg;
    EventLoop& m_loop;
    RecordStore& m_store;
    BatchOutput m_output;
    BatchRequest m_request;
    BatchImage m_image;
    std::vector<Unit> m_units;
    std::vector<bool> m_listResolved;
    uint64_t m_startMs = 0;
    uint64_t m_lastNewMs = 0;
    uint64_t m_scanStartMs = 0;
    int m_status = 0;  // a status that ends the batch early
    bool m_stopTaking = false;
};

}  // namespace mirelo

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/ControllerHarness.h"
#include "automation/AtCommands.h"
#include "automation/AutomationLog.h"
#include "automation/LoopHandOver.h"
#include "faults/FaultSchedule.h"
#include "faults/InlineLoop.h"
#include "sim/SimRadio.h"

namespace mirelo::test {

// Plays one fault schedule on the controller and the simulated radio on virtual time, and
// checks after every run that the run ended cleanly: one outcome at most, followed by
// UPGRADER_IDLE and agreeing with the status log; the controller idle with the link down, no
// engine registered and no working copy left; the image file untouched; and, on success, that
// the device itself accepted the image.
class FaultScheduleRunner : private ControllerHarness {
public:
    explicit FaultScheduleRunner(FaultSchedule schedule);
    ~FaultScheduleRunner();
    FaultScheduleRunner(const FaultScheduleRunner&) = delete;
    FaultScheduleRunner& operator=(const FaultScheduleRunner&) = delete;

    // Plays the schedule; what went wrong, one line per finding.
    std::vector<std::string> Play();

private:
    bool Boot();
    void PlayRun(size_t index);
    void Apply(const FaultAction& action);
    void Dispatch(std::string command);
    // The run is over: no run in progress and the link down (or the tool has ended).
    bool RunOver() const;
    // Runs the loop until `done` or `ms` of virtual time passed; a loop that keeps running
    // tasks without time moving ends the wait with a finding.
    void RunFor(uint64_t ms, const std::function<bool()>& done);
    bool Listed(const std::string& address) const;
    void CheckRun(size_t index);
    void CheckDeviceAccepted(const std::string& address);
    bool DropsLinkAtComplete(const std::string& address) const;
    void Finding(const std::string& text);

    FaultSchedule m_schedule;
    std::unique_ptr<sim::SimRadio> m_radio;
    InlineLoop m_inlineLoop{loop};
    CLoopHandOver m_handOver{m_inlineLoop};
    CAutomationLog m_atLog{clock};
    std::unique_ptr<CAtCommands> m_at;
    std::vector<std::string> m_commandReplies;
    std::string m_imagePath, m_otherPath, m_image, m_other;
    uint32_t m_passkeyTypingMs = 0;
    bool m_spinning = false;
    std::string m_run;  // "run N: " for the findings
    std::vector<std::string> m_findings;
};

}  // namespace mirelo::test

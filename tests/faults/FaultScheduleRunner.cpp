/*
 * Plays one generated fault schedule against the controller and a simulated radio, advancing only
 * virtual time, and turns every broken rule into a finding line. Boot builds the radio from the
 * schedule's fleet JSON, creates the controller through the harness, waits for the hardware and
 * writes the two image files that the runs and the AT commands use. Play then walks the runs:
 * PlayRun gets the device listed, selects it and starts the update through the UI or the AT
 * dispatcher, applies the timed actions and waits for the run to end or aborts it. CheckRun then
 * compares the drained replies and logs with the controller's state. RunFor is the only place time
 * moves, and its spin latch m_spinning stops every later wait and check.
 */
#include "faults/FaultScheduleRunner.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "app/ControlIds.h"
#include "automation/AtResult.h"
#include "image/SampleImage.h"
#include "sim/TransferDump.h"

namespace mirelo::test {

namespace {

// Longer than any run of the fleets takes; a run still going then waits for something that
// will not come, and the operator aborts it.
constexpr uint64_t kRunBudgetMs = 15 * 60 * 1000;
// Virtual time allowed for a run to end after the operator aborts, or after a run that has no
// upgrade in progress but still holds the link.
constexpr uint64_t kAbortGraceMs = 30000;
// How long PlayRun lets a scan run before a device that is still not listed loses its run.
constexpr uint64_t kScanWaitMs = 15000;
// Loop tasks run without virtual time moving before the loop counts as spinning.
constexpr uint64_t kSpinLimit = 200000;

// These four reply lines end a run; CheckRun counts them and expects each to be followed by
// UPGRADER_IDLE.
bool IsOutcome(const std::string& line) {
    return line == "OK" || line == "FAILED" || line == "CANCELLED" || line == "ABORTED";
}

// The outcome a status log line reports; empty for other lines.
std::string OutcomeOfLog(const std::string& line) {
    // Success and cancel must match the whole line, while failure and abort match as prefixes
    // (rfind at 0), so any detail after them still counts.
    if (line == "LOG_STATUS Device has been updated successfully.") return "OK";
    if (line.rfind("LOG_ERROR Image transfer failed", 0) == 0) return "FAILED";
    if (line == "LOG_STATUS Download cancelled.") return "CANCELLED";
    if (line.rfind("LOG_ERROR Image transfer aborted", 0) == 0) return "ABORTED";
    return {};
}

// An eeprom image is raised to at least kEepromMinimumWords words, whatever size the schedule asks
// for; any kind other than eeprom or flash gives raw bytes.
std::string ImageContent(const std::string& kind, uint32_t size, uint32_t seed) {
    if (kind == "eeprom")
        return SampleImage::Eeprom(std::max(size, SampleImage::kEepromMinimumWords), seed);
    if (kind == "flash") return SampleImage::Flash(size, seed);
    return SampleImage::Raw(size, seed);
}

// Only the first occurrence is replaced, and text without `from` is left as it is.
void Replace(std::string& text, const std::string& from, const std::string& to) {
    if (const size_t at = text.find(from); at != std::string::npos)
        text.replace(at, from.size(), to);
}

}  // namespace

FaultScheduleRunner::FaultScheduleRunner(FaultSchedule schedule)
    : m_schedule(std::move(schedule)) {}

// m_at was built on *dlg, so it is reset before dlg.
FaultScheduleRunner::~FaultScheduleRunner() {
    // The dispatcher and the controller go while the radio and the loop still exist.
    m_at.reset();
    dlg.reset();
}

// A failed Boot returns its single finding. The loop stops early once the tool has ended or the
// spin latch is set, so no run is played on a dead loop.
std::vector<std::string> FaultScheduleRunner::Play() {
    if (!Boot()) return m_findings;
    for (size_t r = 0; r < m_schedule.runs.size() && !dlg->Ended() && !m_spinning; ++r) {
        m_run = "run " + std::to_string(r + 1) + ": ";
        PlayRun(r);
        CheckRun(r);
    }
    // What the last run left behind must not act after it.
    if (m_spinning) return m_findings;
    m_run = "after the runs: ";
    // The predicate is never true, so the whole minute passes and anything the last run left
    // scheduled gets its chance to act.
    RunFor(60000, [] { return false; });
    if (!dlg->Ended() && !RunOver()) Finding("a run started after the last one");
    return m_findings;
}

// The radio must exist before Create, which takes its host and dongle, and the dongle's
// device-change and power handlers forward into dlg.
bool FaultScheduleRunner::Boot() {
    sim::SimOptions options;
    options.fleetFile = dir.Write("fleet.json", m_schedule.fleetJson);
    options.dumpDirectory = dir / "dump";
    options.dataDirectory = dir / "data";
    options.speed = m_schedule.speed;
    std::string error;
    m_radio = sim::SimRadio::Create(loop, options, error);
    if (!m_radio) {
        Finding("fleet refused: " + error);
        return false;
    }
    keyDatabase = MIRELO_KEY_DATABASE;
    Create(m_radio->Host(), m_radio->Dongle());
    m_radio->Dongle().SetDeviceChangeHandler([this](uint32_t code) { dlg->OnDeviceChange(code); });
    m_radio->Dongle().SetPowerHandler([this](uint32_t code) { dlg->OnPowerBroadcast(code); });
    if (!dlg->OnInitDialog()) {
        Finding("the tool did not start");
        return false;
    }
    loop.AdvanceBy(200);
    // A PC that sleeps this early wakes within seconds; the tool then starts its host again.
    RunFor(30000, [this] { return !dlg->HardwareNotReady(); });
    if (dlg->HardwareNotReady()) {
        Finding("the hardware is not ready");
        return false;
    }
    const auto seed = static_cast<uint32_t>(m_schedule.seed);
    m_image = ImageContent(m_schedule.imageKind, m_schedule.imageSize, seed);
    // The second image is a different kind from the main one, 100 in size and seeded with seed +
    // 1: for an eeprom schedule it is a 100-byte raw image, and for a raw schedule it is a flash
    // image.
    m_other = ImageContent(m_schedule.imageKind == "raw" ? "flash" : "raw", 100, seed + 1);
    m_imagePath = dir.Write("image.img", m_image).string();
    m_otherPath = dir.Write("other.xuv", m_other).string();
    dlg->SetImagePath(m_imagePath);
    // The operator types the passkey (or gives up) while its prompt is open.
    prompts.whilePasskeyShown = [this] { RunFor(m_passkeyTypingMs, [] { return false; }); };
    m_at = std::make_unique<CAtCommands>(
        *dlg, m_handOver, m_atLog,
        [this](const std::string& line) { m_commandReplies.push_back(line); });
    // The results are dropped so that lines produced while booting are not judged as run 1's.
    TakeLogs();
    TakeReplies();
    return true;
}

void FaultScheduleRunner::PlayRun(size_t index) {
    const FaultRun& run = m_schedule.runs[index];
    const std::string& address = m_schedule.addresses[run.device];
    m_passkeyTypingMs = run.passkeyTypingMs;
    // Removing the dump directory means the report that CheckDeviceAccepted finds can only come
    // from this run.
    std::filesystem::remove_all(dir / "dump");

    if (!Listed(address)) {
        // A scan is started only when none is running, because toggling a running scan would stop
        // it.
        if (!dlg->BleInterface()->Scanning()) dlg->ToggleScan();
        RunFor(kScanWaitMs, [&] { return Listed(address); });
        // A device that no longer advertises (it did not come back from a restart) has no run.
        if (!Listed(address)) return;
    }
    // Selection and start are each chosen per run, so all four mixes of UI and AT control occur.
    if (run.selectByAt) {
        Dispatch("AT+SELECT_DEVICE=" + address);
    } else {
        dlg->SelectDeviceByText(address);
    }
    if (run.updateByAt) {
        Dispatch("AT+OTAUPDATE=1");
    } else {
        dlg->UpdateOrAbort();
    }
    for (const FaultAction& action : run.actions) {
        // Each action's afterMs counts from the previous action, because RunFor starts from the
        // current virtual time; actions stop as soon as the run is over.
        RunFor(action.afterMs, [this] { return RunOver(); });
        if (RunOver() || m_spinning) break;
        Apply(action);
    }
    RunFor(kRunBudgetMs, [this] { return RunOver(); });
    if (RunOver() || m_spinning) return;
    // A run that outlasted the budget with its upgrade still in progress is aborted by the
    // operator; one with no upgrade left only gets the grace period to drop its link.
    if (!dlg->UpgradeInProgress()) {
        // A run that ended just before the budget ran out may still wait for the device's
        // restart, which the tool ends itself after a while.
        RunFor(kAbortGraceMs, [this] { return RunOver(); });
        if (!RunOver()) Finding("the link stays up after the run ended");
        return;
    }
    // The operator gives up waiting.
    dlg->UpdateOrAbort();
    RunFor(kAbortGraceMs, [this] { return RunOver(); });
    if (!RunOver()) Finding("Abort did not end the run within 30 s");
}

void FaultScheduleRunner::Apply(const FaultAction& action) {
    switch (action.kind) {
        case ActionKind::Abort:
            // Abort and ToggleScan act only when their button is enabled, as an operator cannot
            // click a disabled control.
            if (Enabled(IDC_UPDATE)) dlg->UpdateOrAbort();
            break;
        case ActionKind::CloseNo:
        case ActionKind::CloseYes:
            // Exactly one answer is queued for the close prompt and cleared afterwards, so no
            // later yes/no prompt takes it.
            prompts.yesNoAnswers = {action.kind == ActionKind::CloseYes};
            dlg->OnClose();
            prompts.yesNoAnswers.clear();
            break;
        case ActionKind::ToggleScan:
            if (Enabled(IDC_SCAN)) dlg->ToggleScan();
            break;
        case ActionKind::AtCommand:
            Dispatch(action.command);
            break;
    }
}

void FaultScheduleRunner::Dispatch(std::string command) {
    // The schedule's placeholders become the paths written in Boot and the logs directory;
    // AtReplyFor may give no reply line for a result.
    Replace(command, "=OTHER_IMAGE", "=" + m_otherPath);
    Replace(command, "=IMAGE", "=" + m_imagePath);
    Replace(command, "=LOGS/", "=" + (dir / "logs").string() + "/");
    const int result = m_at->DispatchAtCommand(command);
    if (const auto reply = AtReplyFor(result, command)) m_commandReplies.push_back(*reply);
}

bool FaultScheduleRunner::RunOver() const {
    return dlg->Ended() ||
           (!dlg->UpgradeInProgress() && dlg->BleInterface()->State() == ConnectionState::Idle);
}

// stillTasks counts the predicate checks made while Now() stays the same. For example, 200001
// checks in a row at 5000 ms set the latch, and every later RunFor then returns at its first
// check.
void FaultScheduleRunner::RunFor(uint64_t ms, const std::function<bool()>& done) {
    const uint64_t end = loop.Now() + ms;
    uint64_t lastNow = loop.Now();
    uint64_t stillTasks = 0;
    loop.RunUntil([&] {
        if (loop.Now() != lastNow) {
            lastNow = loop.Now();
            stillTasks = 0;
        } else if (++stillTasks > kSpinLimit && !m_spinning) {
            m_spinning = true;
            Finding("the loop spins without virtual time moving at " + std::to_string(lastNow) +
                    " ms");
        }
        return m_spinning || done() || loop.Now() >= end;
    });
    // The loop runs no later than `end` even when it stopped early for want of work.
    if (!m_spinning && !done() && loop.Now() < end) loop.AdvanceBy(end - loop.Now());
}

bool FaultScheduleRunner::Listed(const std::string& address) const {
    // The address must equal a row's address text exactly.
    for (const auto& row : Model().Rows()) {
        if (row.address == address) return true;
    }
    return false;
}

void FaultScheduleRunner::CheckRun(size_t index) {
    if (m_spinning) return;  // the loop cannot be run again
    // Running until idle first delivers any pending replies and logs before they are taken.
    loop.RunUntilIdle();
    const auto replies = TakeReplies();
    std::vector<std::string> lines;
    for (const auto& line : replies) {
        // Progress lines are dropped before the adjacency check, so "OK", "UPGRADE_PROGRESS=100",
        // "UPGRADER_IDLE" still passes.
        if (line.rfind("UPGRADE_PROGRESS=", 0) != 0) lines.push_back(line);
    }
    std::string outcome;
    size_t outcomes = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!IsOutcome(lines[i])) continue;
        ++outcomes;
        outcome = lines[i];
        if (i + 1 >= lines.size() || lines[i + 1] != "UPGRADER_IDLE") {
            Finding(lines[i] + " not followed by UPGRADER_IDLE");
        }
    }
    if (outcomes > 1) Finding(std::to_string(outcomes) + " outcome lines in one run");
    const auto logLines = TakeLogs();
    if (std::getenv("MIRELO_FAULT_VERBOSE")) {
        std::cout << m_run << "at " << loop.Now() << " ms\n";
        for (const auto& line : logLines) std::cout << "  log: " << line << "\n";
        for (const auto& line : replies) std::cout << "  reply: " << line << "\n";
        for (const auto& line : m_commandReplies) std::cout << "  command reply: " << line << "\n";
    }
    m_commandReplies.clear();
    std::string logged;
    for (const auto& line : logLines) {
        if (auto found = OutcomeOfLog(line); !found.empty()) logged = found;
    }
    // A run with neither an outcome line nor a status log line passes with both empty, while an
    // outcome line with no matching log line is a finding.
    if (logged != outcome) {
        Finding("outcome line \"" + outcome + "\" but the status log says \"" + logged + "\"");
    }

    // The idle-state checks apply only while the tool is still open.
    if (!dlg->Ended()) {
        if (dlg->UpgradeInProgress()) Finding("still in progress");
        if (dlg->BleInterface()->State() != ConnectionState::Idle) {
            Finding("link not idle (state " +
                    std::to_string(static_cast<int>(dlg->BleInterface()->State())) + ")");
        }
        if (dlg->BleInterface()->HasListeners()) Finding("an engine is still registered");
        if (Text(IDC_UPDATE) != "Upgrade") Finding("Update button reads " + Text(IDC_UPDATE));
        for (int id : {IDC_SCAN, IDC_SELECT_IMAGE, IDC_DEVICE_LIST}) {
            if (!Enabled(id)) Finding("control " + std::to_string(id) + " disabled at idle");
        }
        // Update may be enabled only when a device is selected and the image path is filled in.
        if (Enabled(IDC_UPDATE) && (!Model().Selection() || Text(IDC_IMAGE_PATH).empty())) {
            Finding("Update enabled without a selected device and an image");
        }
    }
    if (std::filesystem::exists(dir / "OTATmp.Img")) Finding("the working copy is left behind");
    if (ReadFile(m_imagePath) != m_image) Finding("the image file changed");
    if (ReadFile(m_otherPath) != m_other) Finding("the other image file changed");
    // Only an OK run is checked against the device's own transfer report.
    if (outcome == "OK") CheckDeviceAccepted(m_schedule.addresses[m_schedule.runs[index].device]);
}

void FaultScheduleRunner::CheckDeviceAccepted(const std::string& address) {
    BleAddress parsed{};
    ParseAddressText(address, parsed);
    const auto report = dir / "dump" / (sim::TransferDump::BaseName(parsed) + ".json");
    if (!std::filesystem::exists(report)) {
        Finding("OK, but the device reported no transfer");
        return;
    }
    const auto json = nlohmann::json::parse(ReadFile(report));
    // A device that drops the link instead of answering the transfer-complete command looks to
    // the tool as one that restarts into its new image at once, which real devices do.
    if (json.value("outcome", "") == "disconnected" && DropsLinkAtComplete(address)) return;
    const bool complete = json.value("outcome", "") == "complete";
    // Each flag counts as a rejection only when present and exactly false; a missing field gives
    // null, which does not compare equal to false.
    const bool rejected = json.value("checksumsValid", nlohmann::json()) == false ||
                          json.value("identityPreserved", nlohmann::json()) == false;
    if (!complete || rejected) Finding("OK, but the device's report is " + json.dump());
}

bool FaultScheduleRunner::DropsLinkAtComplete(const std::string& address) const {
    const auto fleet = nlohmann::json::parse(m_schedule.fleetJson);
    for (const auto& device : fleet["devices"]) {
        // The first entry with this address and a faults object decides the answer; a vmupgrade
        // device never counts.
        if (device["address"] != address || !device.contains("faults")) continue;
        const auto& faults = device["faults"];
        return device["type"] != "vmupgrade" && faults.contains("dropLink") &&
               faults["dropLink"]["step"] == "complete";
    }
    return false;
}

// Every finding is prefixed with the current run label set in Play.
void FaultScheduleRunner::Finding(const std::string& text) { m_findings.push_back(m_run + text); }

}  // namespace mirelo::test

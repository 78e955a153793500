/*
 * Maps each AT command word to a handler through a fixed table. DispatchAtCommand checks the
 * prefix, finds the row, logs the full text, parses the argument as the row's kind says, and calls
 * the handler. Handlers drive the controller only inside hand-over tasks. A few send their own
 * line and return AT_RESULT_NO_REPLY so that no second reply follows.
 */
#include "automation/AtCommands.h"

#include "app/ControlIds.h"
#include "automation/AtResult.h"

namespace mirelo {

namespace {

// The longest image path the controller keeps, as the stored setting allows.
constexpr size_t kImagePathMaxLength = 259;

}  // namespace

const CAtCommands::AtCommand CAtCommands::AtCommandTable[] = {
    {"AT+RESET", AtArgumentKind::None, &CAtCommands::OnReset},
    {"AT+SCAN", AtArgumentKind::Number, &CAtCommands::OnScan},
    {"AT+SET_MODE_OTA", AtArgumentKind::None, &CAtCommands::OnSetModeOta},
    {"AT+SELECT_DEVICE", AtArgumentKind::ShortText, &CAtCommands::OnSelectDevice},
    {"AT+DEVICE_SELECTED", AtArgumentKind::None, &CAtCommands::OnDeviceSelected},
    {"AT+SET_IMAGE", AtArgumentKind::Image, &CAtCommands::OnSetImage},
    {"AT+OTAUPDATE", AtArgumentKind::Number, &CAtCommands::OnOtaUpdate},
    {"AT+LOG_FOLDER", AtArgumentKind::Folder, &CAtCommands::OnLogFolder},
    {"AT+CANCEL_CONNECTING", AtArgumentKind::None, &CAtCommands::OnCancelConnecting},
    {"AT+DEBOND", AtArgumentKind::ShortText, &CAtCommands::OnDebond},
};

CAtCommands::CAtCommands(COTAUpdateToolDlg& target, CLoopHandOver& handOver, CAutomationLog& log,
                         ReplySender sendReply)
    : m_target(target), m_handOver(handOver), m_log(log), m_sendReply(std::move(sendReply)) {}

int CAtCommands::DispatchAtCommand(std::string& received) {
    // rfind from position 0 only matches at the start, so this is a prefix test and texts not
    // starting with AT fail before any lookup.
    if (received.rfind("AT", 0) != 0) return AT_RESULT_FAILED;
    // Without "=" the whole text is the word, so "AT+RESET" and "AT+RESET=1" find the same row.
    const std::string word = received.substr(0, received.find('='));
    const AtCommand* command = nullptr;
    for (const AtCommand& row : AtCommandTable) {
        if (word == row.word) {
            command = &row;
            break;
        }
    }
    if (!command) return AT_RESULT_WRONG_COMMAND;

    // This is logged before SplitAtArguments ends `received` at its "=", so the log keeps the
    // arguments that the reply leaves out.
    m_log.WriteAutomationLog(received);
    const auto argument = ParseAtArgument(command->argument, SplitAtArguments(received));
    // A command that needs an argument and came without one does nothing.
    if (!argument) return AT_RESULT_FAILED;
    return (this->*command->handler)(*argument);
}

int CAtCommands::OnReset(const AtArgument&) {
    m_log.WriteAutomationLog("   AT->Reset Dialog Controls");
    return AT_RESULT_OK;
}

int CAtCommands::OnScan(const AtArgument& argument) {
    if (!m_atScanEnabled) return AT_RESULT_OK;
    // Any non-zero number calls ToggleScan. A 0 stops the scan and turns every later AT+SCAN into
    // a plain OK with no action.
    if (argument.number != 0) {
        m_log.WriteAutomationLog("   AT->Scan for devices");
        m_handOver.Run([this] { m_target.ToggleScan(); });
    } else {
        m_log.WriteAutomationLog("   AT->Scanning complete");
        m_handOver.Run([this] { m_target.StopScan(); });
        m_atScanEnabled = false;
    }
    return AT_RESULT_OK;
}

int CAtCommands::OnSetModeOta(const AtArgument&) {
    m_log.WriteAutomationLog("   AT->Switch to OTA mode (NOT SUPPORTED)");
    return AT_RESULT_WRONG_COMMAND;
}

int CAtCommands::OnSelectDevice(const AtArgument& argument) {
    return SelectDevice(argument.text) ? AT_RESULT_OK : AT_RESULT_NOT_FOUND;
}

int CAtCommands::OnDeviceSelected(const AtArgument&) {
    m_log.WriteAutomationLog("   AT->Device Selected Not supported");
    return AT_RESULT_WRONG_COMMAND;
}

int CAtCommands::OnSetImage(const AtArgument& argument) {
    // The path box, the image file holder and the controller's path all take the new path,
    // so the file that Update checks is the file that is sent.
    const std::string path = argument.text.substr(0, kImagePathMaxLength);
    m_handOver.Run([&] { m_target.SetImagePath(path); });
    m_log.WriteAutomationLog("   AT->Image file opened");
    return AT_RESULT_OK;
}

int CAtCommands::OnOtaUpdate(const AtArgument&) {
    m_log.WriteAutomationLog("   AT->Download image file");
    // A run that starts, or is aborted, reports its own progress and outcome; an Update that
    // could not start (no valid image, no device selected) would leave the client waiting
    // for lines that never come, so it is refused.
    bool refused = false;
    m_handOver.Run([&] {
        const bool running = m_target.UpgradeInProgress();
        m_target.UpdateOrAbort();
        // If a run was going before, this call counts as its abort and is not refused. FAILED
        // comes only when no run was going either before or after.
        refused = !running && !m_target.UpgradeInProgress();
    });
    return refused ? AT_RESULT_FAILED : AT_RESULT_NO_REPLY;
}

int CAtCommands::OnLogFolder(const AtArgument& argument) {
    // OpenAutomationLog also answers 0 when the log is already open, so a second AT+LOG_FOLDER
    // gets OK without changing folders.
    if (m_log.OpenAutomationLog(argument.text) == 0) return AT_RESULT_OK;
    m_log.WriteAutomationLog("   AT->Unable to open log folder");
    return AT_RESULT_LOG_FOLDER_FAILED;
}

int CAtCommands::OnCancelConnecting(const AtArgument&) {
    m_log.WriteAutomationLog("   AT->Connection attempt cancelled");
    bool running = false;
    m_handOver.Run([&] {
        running = m_target.UpgradeInProgress();
        if (running) m_target.UpdateOrAbort();
    });
    // This line replaces the usual reply, and NO_REPLY keeps an OK or FAILED from following it.
    // When a run was aborted, nothing is sent here.
    if (!running) m_sendReply("UPGRADE NOT IN PROGRESS");
    return AT_RESULT_NO_REPLY;
}

int CAtCommands::OnDebond(const AtArgument& argument) {
    m_log.WriteAutomationLog("   AT->Debound Device");
    bool paired = false;
    const bool found = SelectDevice(argument.text, [&] {
        // An enabled remove-pairing control is taken to mean the device is paired. The read and
        // the removal run in the selection's task, so no other loop task runs between them.
        paired = m_target.Model().Control(IDC_REMOVE_PAIRING).enabled;
        if (paired) m_target.RemoveSelectedPairing();
    });
    if (!found) return AT_RESULT_NOT_FOUND;
    return paired ? AT_RESULT_OK : AT_RESULT_DEBONDED_ALREADY;
}

bool CAtCommands::SelectDevice(const std::string& text, const std::function<void()>& whenFound) {
    m_log.WriteAutomationLog("   AT->Search for device");
    bool found = false;
    // If the hand-over is cancelled, the task never runs and found stays false, so the command
    // reports the device as not found.
    m_handOver.Run([&] {
        found = m_target.SelectDeviceByText(text);
        if (found && whenFound) whenFound();
    });
    m_log.WriteAutomationLog(found ? "   AT->Device Selected" : "   AT->Unable to locate device");
    return found;
}

}  // namespace mirelo

#pragma once

#include <functional>
#include <string>

#include "app/OTAUpdateToolDlg.h"
#include "automation/AtArguments.h"
#include "automation/AutomationLog.h"
#include "automation/LoopHandOver.h"

namespace mirelo {

// The AT command set: the command table, the dispatch of one received command and the
// handlers. Runs on the server thread; every controller operation and every read of the
// controller's state goes through the hand-over to the loop thread, and the handler waits for
// it, so a reply always follows the action it reports.
class CAtCommands {
public:
    using ReplySender = std::function<void(const std::string&)>;

    // `sendReply` sends a line (without line end) to the client, for the handlers that
    // answer with a line of their own.
    CAtCommands(COTAUpdateToolDlg& target, CLoopHandOver& handOver, CAutomationLog& log,
                ReplySender sendReply);

    // Runs the command in `received` and answers the result (AtResult). A recognised command
    // is written to the automation log as received; `received` is then ended at its first "="
    // so that the reply echoes the command word only.
    int DispatchAtCommand(std::string& received);

private:
    struct AtCommand {
        const char* word;
        AtArgumentKind argument;
        int (CAtCommands::*handler)(const AtArgument&);
    };
    // Searched in order, by exact comparison of the whole command word.
    static const AtCommand AtCommandTable[];

    int OnReset(const AtArgument&);
    int OnScan(const AtArgument& argument);
    int OnSetModeOta(const AtArgument&);
    int OnSelectDevice(const AtArgument& argument);
    int OnDeviceSelected(const AtArgument&);
    int OnSetImage(const AtArgument& argument);
    int OnOtaUpdate(const AtArgument&);
    int OnLogFolder(const AtArgument& argument);
    int OnCancelConnecting(const AtArgument&);
    int OnDebond(const AtArgument& argument);

    // Selects the last listed device whose Name, or else Address, is `text`, as the
    // operator's click does; `whenFound` runs right after, in the same hand-over.
    bool SelectDevice(const std::string& text, const std::function<void()>& whenFound = {});

    COTAUpdateToolDlg& m_target;
    CLoopHandOver& m_handOver;
    CAutomationLog& m_log;
    ReplySender m_sendReply;
    // Cleared by the first "AT+SCAN" with 0; from then on "AT+SCAN" does nothing.
    bool m_atScanEnabled = true;
};

}  // namespace mirelo

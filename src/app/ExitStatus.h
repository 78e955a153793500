#pragma once

namespace mirelo {

// The exit statuses of every command of the tool, one table for all of them.
enum ExitStatus : int {
    kExitOk = 0,             // done: the device was updated, the list was written
    kExitFailed = 1,         // the upgrade failed or was refused
    kExitUsage = 2,          // a malformed command line, no display for the window
    kExitNotFound = 3,       // the device was not found, or the text matched several
    kExitUnavailable = 4,    // no adapter, no Bluetooth service, or another copy running
    kExitInterrupted = 130,  // SIGINT (128 + 2)
    kExitTerminated = 143,   // SIGTERM (128 + 15)
};

// The table as the help text shows it.
inline constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0    done (updated, listed)\n"
    "  1    the upgrade failed or was refused\n"
    "  2    usage error\n"
    "  3    device not found, or several devices match\n"
    "  4    no adapter, Bluetooth service not running, or another copy running\n"
    "  130  interrupted (SIGINT); 143 terminated (SIGTERM)\n";

// 130 for SIGINT, 143 for SIGTERM: what a shell reports for a process the signal ended.
inline int ExitStatusForSignal(int signal) { return 128 + signal; }

}  // namespace mirelo

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirelo::test {

// What the operator (or an automation client) does during a run.
enum class ActionKind {
    Abort,       // the Abort button
    CloseNo,     // the window's close, answered No
    CloseYes,    // the window's close, answered Yes: the tool ends
    ToggleScan,  // the Scan button
    AtCommand,   // a command through the AT dispatcher
};

struct FaultAction {
    uint32_t afterMs = 0;  // virtual time after the previous action (or the start of the run)
    ActionKind kind = ActionKind::Abort;
    std::string command;  // for AtCommand
};

// One upgrade of one device of the fleet.
struct FaultRun {
    size_t device = 0;             // index into FaultSchedule::addresses
    bool selectByAt = false;       // AT+SELECT_DEVICE instead of a click on the row
    bool updateByAt = false;       // AT+OTAUPDATE=1 instead of the Update button
    uint32_t passkeyTypingMs = 0;  // how long a passkey prompt stays open
    std::vector<FaultAction> actions;
};

// A random fleet, image and list of runs, all drawn from one seed.
struct FaultSchedule {
    uint64_t seed = 0;
    std::string fleetJson;  // a fleet file's text
    std::vector<std::string> addresses;
    std::vector<std::string> types;  // per device
    double speed = 1.0;
    std::string imageKind;  // "eeprom", "flash" or "raw"
    uint32_t imageSize = 0;
    std::vector<FaultRun> runs;

    static FaultSchedule Generate(uint64_t seed);
    // The fleet and the runs as text, for a failure report.
    std::string Describe() const;
};

}  // namespace mirelo::test

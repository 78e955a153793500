/*
 * Builds a random but repeatable test scenario from one 64-bit seed: a device fleet with per-type
 * settings and injected faults, an image kind and size, radio and operator timing, and one to
 * three upgrade runs with timed operator actions. Every random choice is drawn in a fixed order
 * from a single Dice. The same seed therefore reproduces the same schedule, but adding, removing
 * or reordering any draw shifts every value drawn after it. Generate first fills the fleet through
 * Device, BootloaderFaults and VmFaults and serialises it to fleetJson; it then builds the runs
 * through Action and AtCommandText, which read the device addresses already chosen. Describe turns
 * the finished schedule back into text for a failure report.
 */
#include "faults/FaultSchedule.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

namespace mirelo::test {

namespace {

using nlohmann::json;

// Every step a bootloader fault can be attached to. The "data" entry gets an extra byte offset
// from StepAt.
const char* const kBootloaderSteps[] = {"readBattery",
                                        "readVersion",
                                        "readAppPosition",
                                        "readChallenge",
                                        "readIdentity",
                                        "setAppPosition",
                                        "otaMode",
                                        "requestAddress",
                                        "requestCrystalTrim",
                                        "requestIdentityRoot",
                                        "requestEncryptionRoot",
                                        "keyBlockRequest",
                                        "challengeAnswer",
                                        "start",
                                        "data",
                                        "complete"};
// A subset of the bootloader steps, used only for refused writes.
const char* const kBootloaderWriteSteps[] = {"setAppPosition",
                                             "otaMode",
                                             "requestAddress",
                                             "requestCrystalTrim",
                                             "requestIdentityRoot",
                                             "requestEncryptionRoot",
                                             "keyBlockRequest",
                                             "challengeAnswer",
                                             "start",
                                             "data",
                                             "complete"};
// Names of values whose length a wrongLength fault corrupts.
const char* const kBootloaderValues[] = {"address",        "crystalTrim",     "identityRoot",
                                         "encryptionRoot", "keyBlockVersion", "challenge",
                                         "version",        "appPosition",     "batteryLevel"};
// The VM upgrade steps that faults can be tied to.
const char* const kVmSteps[] = {"connect",       "disconnect",    "register",
                                "syncReq",       "startReq",      "startDataReq",
                                "data",          "validationReq", "transferCompleteRes",
                                "inProgressRes", "commitRes",     "abortReq"};
// Message names for wrongLength and extra-message faults. Names ending in "Ack" are treated
// specially in VmFaults.
const char* const kVmMessages[] = {
    "startCfm",          "dataBytesReq", "suspendInd",          "resumeInd",
    "abortCfm",          "progressCfm",  "transferCompleteInd", "inProgressInd",
    "commitReq",         "errorWarnInd", "completeInd",         "syncCfm",
    "validationDoneCfm", "versionCfm",   "variantCfm",          "connectAck",
    "disconnectAck",     "controlAck",   "registerAck"};

// Draws from one seed; every choice of the schedule goes through it.
class Dice {
public:
    // The seed goes straight into std::mt19937_64, whose sequence is fixed by the standard. The
    // same seed therefore gives the same draws on any platform.
    explicit Dice(uint64_t seed) : m_engine(seed) {}

    uint32_t Below(uint32_t bound) {
        // Maps a raw draw to 0 .. bound-1 by modulo. A bound of 0 is treated as 1, so it returns 0
        // rather than dividing by zero.
        return static_cast<uint32_t>(m_engine() % (bound == 0 ? 1 : bound));
    }
    // Inclusive at both ends: Between(1, 3) is 1 + Below(3), which gives 1, 2 or 3.
    uint32_t Between(uint32_t low, uint32_t high) { return low + Below(high - low + 1); }
    // True for percent of the 100 equally likely values: Chance(30) holds when the draw is 0 to
    // 29.
    bool Chance(uint32_t percent) { return Below(100) < percent; }
    template <typename T, size_t N>
    const T& Pick(const T (&items)[N]) {
        // Also accepts a braced list of literals, whose element type and count are deduced as an
        // array.
        return items[Below(N)];
    }

private:
    std::mt19937_64 m_engine;
};

std::string Hex32(Dice& dice) {
    std::string text;
    // Draws one nibble per character, 32 in all, giving a 128-bit key as lowercase hex.
    for (int i = 0; i < 32; ++i) text += "0123456789abcdef"[dice.Below(16)];
    return text;
}

json StepAt(Dice& dice, const char* step, uint32_t imageSize) {
    json knob = {{"step", step}};
    // Only the "data" step takes an offset, and it may lie up to 63 bytes past the end: with an
    // image of 200 bytes it ranges from 0 to 263.
    if (std::string(step) == "data") knob["offset"] = dice.Below(imageSize + 64);
    return knob;
}

json BootloaderFaults(Dice& dice, uint32_t imageSize) {
    json faults = json::object();
    // Zero to two faults are drawn. A second draw of the same kind overwrites the key, so the
    // object can hold fewer faults than count.
    const uint32_t count = dice.Below(3);
    for (uint32_t i = 0; i < count; ++i) {
        // Nine kinds, 0 to 8; default handles only 8.
        switch (dice.Below(9)) {
            case 0:
                faults["batteryLow"] = dice.Chance(50) ? "data" : "complete";
                break;
            case 1: {
                json knob = StepAt(dice, dice.Pick(kBootloaderWriteSteps), imageSize);
                knob["status"] = dice.Pick({1, 3, 5, 0x80, 0x83, 0xff});
                faults["refuseWrite"] = knob;
                break;
            }
            case 2:
                // Braced initialisers are evaluated left to right, so Pick always draws before
                // Below and the sequence stays repeatable.
                faults["wrongLength"] = {{"value", dice.Pick(kBootloaderValues)},
                                         {"length", dice.Below(40)}};
                break;
            case 3:
                faults["dropLink"] = StepAt(dice, dice.Pick(kBootloaderSteps), imageSize);
                break;
            case 4:
                faults["noAnswer"] = StepAt(dice, dice.Pick(kBootloaderSteps), imageSize);
                break;
            case 5:
                faults["noRestart"] = true;
                break;
            case 6:
                faults["noReconnect"] = true;
                break;
            case 7:
                faults["slowMs"] = dice.Pick({10, 200, 2000, 20000});
                break;
            default: {
                json knob = {{"status", dice.Below(256)}};
                // Half of the transferStatus faults are tied to a byte offset; the others carry
                // only a status.
                if (dice.Chance(50)) knob["offset"] = dice.Below(imageSize + 64);
                faults["transferStatus"] = knob;
                break;
            }
        }
    }
    return faults;
}

json VmFaults(Dice& dice, uint32_t imageSize) {
    json faults = json::object();
    const uint32_t count = dice.Below(3);
    for (uint32_t i = 0; i < count; ++i) {
        // Fourteen kinds, 0 to 13; default handles only 13.
        switch (dice.Below(14)) {
            case 0:
                faults["batteryLow"] = true;
                break;
            case 1: {
                json knob = StepAt(dice, dice.Pick(kVmSteps), imageSize);
                knob["status"] = dice.Pick({1, 3, 0x80, 0xff});
                faults["refuseWrite"] = knob;
                break;
            }
            case 2: {
                const std::string message = dice.Pick(kVmMessages);
                // An acknowledgement has no length field to get wrong.
                const bool framing = dice.Chance(50) && !message.ends_with("Ack");
                faults["wrongLength"] = {{"message", message}, {"framing", framing}};
                break;
            }
            case 3: {
                json knob = StepAt(dice, dice.Pick(kVmSteps), imageSize);
                knob["reason"] = dice.Pick({0x08, 0x13, 0x16, 0x3e});
                faults["dropLink"] = knob;
                break;
            }
            case 4:
                faults["noAnswer"] = StepAt(dice, dice.Pick(kVmSteps), imageSize);
                break;
            case 5:
                faults["noRestart"] = true;
                break;
            case 6:
                faults["noReconnect"] = true;
                break;
            case 7:
                faults["slowMs"] = dice.Pick({10, 200, 2000, 20000});
                break;
            case 8:
                faults["startStatus"] = dice.Pick({1, 2, 9});
                break;
            case 9:
                faults["resumeStartStatus"] = dice.Pick({1, 2, 9});
                break;
            case 10:
                if (dice.Chance(50)) {
                    faults["syncId"] = dice.Below(1000000);
                } else {
                    faults["protocolVersion"] = dice.Pick({1, 2, 4});
                }
                break;
            case 11:
                // Values 0 to 5, one more than any fixed set might need, so out-of-range resume
                // points are also produced.
                faults["resumePoint"] = dice.Below(6);
                break;
            case 12: {
                json knob = StepAt(dice, dice.Pick(kVmSteps), imageSize);
                knob["code"] = dice.Pick({0, 1, 0x21, 0x30, 0x81, 0x90, 0xffff});
                faults["errorIndication"] = knob;
                break;
            }
            default: {
                json extra = json::array();
                // Between one and three extra messages, each tied to a step.
                for (uint32_t n = dice.Between(1, 3); n > 0; --n) {
                    json knob = StepAt(dice, dice.Pick(kVmSteps), imageSize);
                    if (dice.Chance(70)) {
                        knob["message"] = dice.Pick(kVmMessages);
                    } else {
                        // A bare number from 0 to 255 in place of a name, for messages with an
                        // unknown identifier.
                        knob["message"] = dice.Below(256);
                    }
                    // Acknowledgements are no upgrade messages; the parser refuses them here.
                    if (knob["message"].is_string() &&
                        knob["message"].get<std::string>().ends_with("Ack")) {
                        knob["message"] = "abortCfm";
                    }
                    extra.push_back(knob);
                }
                faults["extraMessages"] = extra;
                break;
            }
        }
    }
    return faults;
}

json Device(Dice& dice, const std::string& type, const std::string& address, uint32_t imageSize,
            const std::string& imageKind) {
    // The name is the type plus the last two characters of the address: for "00:02:5b:00:01:a5" it
    // is "bootloader-a5".
    json device = {{"name", type + "-" + address.substr(address.size() - 2)},
                   {"address", address},
                   {"type", type}};
    // In 10 % of devices the name is replaced by JSON null, for devices that advertise no name.
    if (dice.Chance(10)) device["name"] = nullptr;
    if (dice.Chance(5)) device["connectStatus"] = dice.Pick({0x3e, 0x08, 0x22});
    if (dice.Chance(5)) device["connectSilent"] = true;
    if (dice.Chance(10)) device["security"] = dice.Pick({"none", "justworks", "passkey"});
    if (type == "bootloader" || type == "keyboard") {
        device["keyAccess"] = dice.Chance(50) ? "request" : "keyblock";
        // The device's expectation is drawn to match the image kind 80 % of the time for an eeprom
        // image, and 10 % of the time otherwise.
        device["expectsEeprom"] = imageKind == "eeprom" ? dice.Chance(80) : dice.Chance(10);
        if (dice.Chance(20)) device["startMode"] = "bootloader";
        // Half of these draws give exactly 0; the rest range over 0 to 100.
        if (dice.Chance(20)) device["batteryLevel"] = dice.Chance(50) ? 0 : dice.Below(101);
        if (dice.Chance(5)) device["challengeKey"] = Hex32(dice);
        if (dice.Chance(10)) device["otaVersion"] = dice.Between(1, 7);
        if (dice.Chance(10)) device["bootloaderOtaVersion"] = dice.Between(1, 7);
        if (dice.Chance(10)) device["appPosition"] = dice.Below(3);
        if (dice.Chance(70)) device["faults"] = BootloaderFaults(dice, imageSize);
    } else if (type == "vmupgrade") {
        if (dice.Chance(20)) device["batteryMv"] = dice.Between(2800, 4200);
        if (dice.Chance(50)) {
            json plan = json::array();
            for (uint32_t n = dice.Below(5); n > 0; --n) {
                // Each entry is a pair of numbers. The first may reach 15 past the image size, and
                // the second is 0 in about 70 % of entries. The pair is evaluated left to right.
                plan.push_back({dice.Below(imageSize + 16), dice.Chance(70) ? 0 : dice.Below(64)});
            }
            device["requestPlan"] = plan;
        }
        if (dice.Chance(20)) device["validationRounds"] = dice.Below(4);
        if (dice.Chance(70)) device["faults"] = VmFaults(dice, imageSize);
    } else if (type == "plain") {
        if (dice.Chance(30)) device["batteryLevel"] = dice.Below(101);
        json faults = json::object();
        if (dice.Chance(30)) faults["slowResponsesMs"] = dice.Pick({10, 500, 5000});
        if (dice.Chance(30)) faults["dropLinkAfterMs"] = dice.Pick({0, 100, 3000, 20000});
        // The key is added only when a fault was drawn, so a plain device without faults has no
        // "faults" object.
        if (!faults.empty()) device["faults"] = faults;
    }
    return device;
}

std::string AtCommandText(Dice& dice, const FaultSchedule& schedule) {
    // The address is drawn before the command kind, even for commands that do not use it.
    const std::string& address = schedule.addresses[dice.Below(schedule.addresses.size())];
    switch (dice.Below(10)) {
        case 0:
            return "AT+SCAN=1";
        case 1:
            return "AT+SCAN=0";
        case 2:
            return "AT+SELECT_DEVICE=" + address;
        case 3:
            return "AT+SET_IMAGE=" + std::string(dice.Chance(50) ? "IMAGE" : "OTHER_IMAGE");
        case 4:
            // Another update while one may already be running.
            return "AT+OTAUPDATE=1";  // a second Update
        case 5:
            return "AT+CANCEL_CONNECTING";
        case 6:
            return "AT+DEBOND=" + address;
        case 7:
            return dice.Pick({"AT+RESET", "AT+SET_MODE_OTA", "AT+DEVICE_SELECTED", "AT+BOGUS=1",
                              "AT+SCAN", "AT+SELECT_DEVICE=", "AT"});
        case 8:
            return "AT+LOG_FOLDER=LOGS/";
        default: {
            std::string junk = "AT";
            for (uint32_t n = dice.Below(20); n > 0; --n) {
                // Between 0 and 19 random bytes from 1 to 255. A NUL byte never appears, so the
                // string never ends early when printed.
                junk += static_cast<char>(dice.Between(1, 255));
            }
            return junk;
        }
    }
}

FaultAction Action(Dice& dice, const FaultSchedule& schedule) {
    FaultAction action;
    // About one action in five follows quickly, within 50 ms; the others wait up to 8 s.
    action.afterMs = dice.Chance(20) ? dice.Below(50) : dice.Below(8000);
    // Out of ten: Abort 2, CloseNo 1 plus 0.7, CloseYes 0.3, ToggleScan 1, and an AT command 5.
    switch (dice.Below(10)) {
        case 0:
        case 1:
            action.kind = ActionKind::Abort;
            break;
        case 2:
            action.kind = ActionKind::CloseNo;
            break;
        case 3:
            action.kind = dice.Chance(30) ? ActionKind::CloseYes : ActionKind::CloseNo;
            break;
        case 4:
            action.kind = ActionKind::ToggleScan;
            break;
        default:
            action.kind = ActionKind::AtCommand;
            action.command = AtCommandText(dice, schedule);
            break;
    }
    return action;
}

// `text` with every byte outside printable ASCII (and the quote and backslash) as \xHH.
std::string Escaped(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // For example, 0x07 becomes \x07 and a double quote becomes \x22. The text can then be
        // quoted in the report and read back unambiguously.
        if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
            escaped += c;
        } else {
            char hex[8];
            // Four characters plus the terminator fit within the 8 bytes.
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            escaped += hex;
        }
    }
    return escaped;
}

const char* ActionName(ActionKind kind) {
    switch (kind) {
        case ActionKind::Abort:
            return "Abort";
        case ActionKind::CloseNo:
            return "Close(No)";
        case ActionKind::CloseYes:
            return "Close(Yes)";
        case ActionKind::ToggleScan:
            return "Scan";
        case ActionKind::AtCommand:
            return "AT";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

}  // namespace

FaultSchedule FaultSchedule::Generate(uint64_t seed) {
    Dice dice(seed);
    FaultSchedule schedule;
    schedule.seed = seed;
    // 15 % of runs get speed 0.0; then 15 % of the remaining 85 % (12.75 %) get 2.5, and the other
    // 72.25 % get 1.0.
    schedule.speed = dice.Chance(15) ? 0.0 : dice.Chance(15) ? 2.5 : 1.0;
    schedule.imageKind = dice.Pick({"eeprom", "flash", "raw"});
    schedule.imageSize =
        schedule.imageKind == "raw" ? dice.Between(1, 1200) : dice.Between(64, 400);

    const char* const types[] = {"bootloader", "vmupgrade", "plain", "keyboard"};
    json devices = json::array();
    for (uint32_t i = 0, count = dice.Between(1, 3); i < count; ++i) {
        // Bootloader takes 40 % directly and vmupgrade 36 %. The remaining 24 % go to Pick over
        // all four types, which adds 6 % to each: 46 % bootloader, 42 % vmupgrade, 6 % plain and 6
        // % keyboard.
        const std::string type = dice.Below(10) < 4 ? "bootloader"
                                 : dice.Chance(60)  ? "vmupgrade"
                                                    : dice.Pick(types);
        char address[32];
        // The fifth byte is i + 1, so the one to three addresses in a fleet are always distinct.
        // With i = 0 and a draw of 165 the address is "00:02:5b:00:01:a5".
        std::snprintf(address, sizeof address, "00:02:5b:00:%02x:%02x", i + 1, dice.Below(256));
        schedule.addresses.push_back(address);
        schedule.types.push_back(type);
        devices.push_back(Device(dice, type, address, schedule.imageSize, schedule.imageKind));
    }
    json radio = json::object();
    if (dice.Chance(30)) radio["scanDurationMs"] = dice.Pick({0, 3000, 60000});
    // In 20 % of fleets the value is JSON null; otherwise the delay is 0 to 9999 ms.
    radio["operatorTypesAfterMs"] = dice.Chance(20) ? json(nullptr) : json(dice.Below(10000));
    if (dice.Chance(20)) radio["operatorMistakes"] = dice.Below(3);
    if (dice.Chance(5)) {
        // Both count from the start: the PC wakes up again some seconds after it slept.
        const uint32_t suspend = dice.Between(100, 20000);
        radio["suspendAfterMs"] = suspend;
        // Resume always comes 100 to 5000 ms after suspend.
        radio["resumeAfterMs"] = suspend + dice.Between(100, 5000);
    }
    // Compact JSON text. Keys come out in nlohmann's sorted order, not in insertion order.
    schedule.fleetJson = json{{"devices", devices}, {"radio", radio}}.dump();

    for (uint32_t r = 0, runs = dice.Between(1, 3); r < runs; ++r) {
        FaultRun run;
        // Always a valid index, since at least one device was added above.
        run.device = dice.Below(schedule.addresses.size());
        run.selectByAt = dice.Chance(30);
        run.updateByAt = dice.Chance(30);
        run.passkeyTypingMs = dice.Between(0, 20000);
        // Zero to four actions per run, each drawn after the run's own settings.
        for (uint32_t n = dice.Below(5); n > 0; --n) run.actions.push_back(Action(dice, schedule));
        schedule.runs.push_back(run);
    }
    return schedule;
}

std::string FaultSchedule::Describe() const {
    std::ostringstream text;
    text << "seed " << seed << ", speed " << speed << ", image " << imageKind << " of " << imageSize
         << "\nfleet: " << fleetJson << "\n";
    for (size_t r = 0; r < runs.size(); ++r) {
        const FaultRun& run = runs[r];
        // Runs are numbered from 1. A line reads, for example: run 1: 00:02:5b:00:01:a5 AT-select,
        // passkey typed for 1200 ms; +30ms Abort +4000ms AT "AT+SCAN=1"
        text << "run " << r + 1 << ": " << addresses[run.device]
             << (run.selectByAt ? " AT-select" : "") << (run.updateByAt ? " AT-update" : "")
             << ", passkey typed for " << run.passkeyTypingMs << " ms;";
        for (const FaultAction& action : run.actions) {
            text << " +" << action.afterMs << "ms " << ActionName(action.kind);
            if (action.kind == ActionKind::AtCommand)
                text << " \"" << Escaped(action.command) << "\"";
        }
        text << "\n";
    }
    return text.str();
}

}  // namespace mirelo::test

/*
 * Reads a VM-upgrade device's fleet-file entry into VmUpgradeSettings, refusing unknown fields and
 * leaving a message in the caller's error string on the first bad value. Name tables map JSON
 * step, message and acknowledgement names to their enum values, opcodes or command ids. Small
 * reader functions each fill one fault knob from a nested object, and ReadFaults and Parse chain
 * them with &&, so reading stops at the first failure. An absent faults object or requestPlan
 * leaves the settings' existing values in place.
 */
#include "sim/VmUpgradeSettingsParser.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "sim/FleetFields.h"
#include "sim/TaluPacket.h"
#include "sim/VmUpgradeMessage.h"

namespace mirelo::sim {

namespace {

using nlohmann::json;
using Step = VmUpgradeStep;
using Message = VmUpgradeMessage;

// Maps the JSON step names to VmUpgradeStep. ReadMatch picks the step through Choice on this
// table.
constexpr std::pair<const char*, Step> kSteps[] = {
    {"connect", Step::Connect},
    {"disconnect", Step::Disconnect},
    {"register", Step::Register},
    {"syncReq", Step::SyncReq},
    {"startReq", Step::StartReq},
    {"startDataReq", Step::StartDataReq},
    {"data", Step::Data},
    {"validationReq", Step::ValidationReq},
    {"transferCompleteRes", Step::TransferCompleteRes},
    {"inProgressRes", Step::InProgressRes},
    {"commitRes", Step::CommitRes},
    {"abortReq", Step::AbortReq},
};

// The upgrade messages a device sends, by name.
constexpr std::pair<const char*, uint8_t> kMessages[] = {
    {"startCfm", Message::START_CFM},
    {"dataBytesReq", Message::DATA_BYTES_REQ},
    {"suspendInd", Message::SUSPEND_IND},
    {"resumeInd", Message::RESUME_IND},
    {"abortCfm", Message::ABORT_CFM},
    {"progressCfm", Message::PROGRESS_CFM},
    {"transferCompleteInd", Message::TRANSFER_COMPLETE_IND},
    {"inProgressInd", Message::IN_PROGRESS_IND},
    {"commitReq", Message::COMMIT_REQ},
    {"errorWarnInd", Message::ERROR_WARN_IND},
    {"completeInd", Message::COMPLETE_IND},
    {"syncCfm", Message::SYNC_CFM},
    {"validationDoneCfm", Message::IS_VALIDATION_DONE_CFM},
    {"versionCfm", Message::VERSION_CFM},
    {"variantCfm", Message::VARIANT_CFM},
};

// The acknowledgements a device sends, by name, with their command ids.
constexpr std::pair<const char*, uint16_t> kAcks[] = {
    {"connectAck", TaluPacket::VM_UPGRADE_CONNECT | TaluPacket::ACK_FLAG},
    {"disconnectAck", TaluPacket::VM_UPGRADE_DISCONNECT | TaluPacket::ACK_FLAG},
    {"controlAck", TaluPacket::VM_UPGRADE_CONTROL | TaluPacket::ACK_FLAG},
    {"registerAck", TaluPacket::REGISTER_NOTIFICATION | TaluPacket::ACK_FLAG},
};

// The "step" field and, for the data step only, the optional "offset".
bool ReadMatch(const FleetFields& knob, VmUpgradeStepMatch& match) {
    // The step is mandatory. An offset only applies to data, where it sets the received-byte count
    // from which the fault acts, as in {"step":"data","offset":4096}.
    if (!knob.Require("step") || !knob.Choice("step", kSteps, match.step)) return false;
    // Presence is tested before the step, so a non-data step that carries an offset is an error
    // rather than being quietly ignored.
    if (knob.Has("offset") && match.step != Step::Data) {
        return knob.Fail("offset", "only the step \"data\" has an offset");
    }
    return knob.Number("offset", match.offset);
}

bool ReadRefuseWrite(const FleetFields& knob, VmUpgradeFaults::RefuseWrite& value) {
    // Unlike the offset, status must be present: Require fails the knob when it is missing.
    return ReadMatch(knob, value.match) && knob.Require("status") &&
           knob.Number("status", value.status, 1);
}

bool ReadWrongLength(const FleetFields& knob, VmUpgradeFaults::WrongLength& value) {
    if (!knob.Require("message")) return false;
    const json& message = *knob.Find("message");
    uint8_t opcode = 0;
    // The name is first looked up among acknowledgements, which fill the 16-bit command id
    // directly. Only otherwise is it taken as an upgrade message name, and its 8-bit opcode is
    // widened into the same field.
    const bool isAck = FleetFields::Named<uint16_t>(kAcks, message, value.message);
    if (!isAck) {
        if (!FleetFields::Named<uint8_t>(kMessages, message, opcode)) {
            return knob.Fail("message", "expected one of " +
                                            FleetFields::NameList<uint8_t>(kMessages) + ", " +
                                            FleetFields::NameList<uint16_t>(kAcks));
        }
        value.message = opcode;
    }
    if (!knob.Flag("framing", value.framing)) return false;
    // framing only changes an upgrade message's length field. An acknowledgement goes out without
    // its status byte and has no such field, so the combination is refused.
    if (isAck && value.framing) {
        return knob.Fail("framing", "an acknowledgement has no length field");
    }
    return true;
}

bool ReadDropLink(const FleetFields& knob, VmUpgradeFaults::DropLink& value) {
    return ReadMatch(knob, value.match) && knob.Number("reason", value.reason, 1);
}

bool ReadErrorIndication(const FleetFields& knob, VmUpgradeFaults::ErrorIndication& value) {
    return ReadMatch(knob, value.match) && knob.Require("code") && knob.Number("code", value.code);
}

bool ReadExtraMessages(const FleetFields& faults, VmUpgradeFaults& out) {
    const json* list = nullptr;
    // When List succeeds without giving a list, there is nothing to read, and any extra messages
    // already in out stay.
    if (!faults.List("extraMessages", "expected a list of objects", list)) return false;
    if (list == nullptr) return true;
    // Each element is checked under its own name, such as extraMessages[2], and is appended only
    // once all its fields pass. Elements before a failing one remain in out.
    for (size_t i = 0; i < list->size(); ++i) {
        std::optional<FleetFields> knob;
        VmUpgradeFaults::ExtraMessage value;
        if (!faults.ObjectValue((*list)[i], "extraMessages[" + std::to_string(i) + "]", knob) ||
            !knob->OnlyKnown({"step", "offset", "message"}) || !ReadMatch(*knob, value.match) ||
            !knob->Require("message")) {
            return false;
        }
        const json& message = *knob->Find("message");
        // A number is taken as a raw opcode, so opcodes the protocol does not define can be sent.
        // A string must name a device message from kMessages.
        if (message.is_number()) {
            if (!knob->Number("message", value.opcode)) return false;
        } else if (!FleetFields::Named<uint8_t>(kMessages, message, value.opcode)) {
            return knob->Fail(
                "message", "expected an upgrade message name or an opcode, not " + message.dump());
        }
        out.extraMessages.push_back(value);
    }
    return true;
}

bool ReadFaults(const FleetFields& entry, VmUpgradeFaults& faults) {
    std::optional<FleetFields> fields;
    if (!entry.Object("faults", fields)) return false;
    if (!fields) return true;
    const FleetFields& knobs = *fields;
    // Knobs are read in this fixed order and the chain ends at the first failure. The error
    // therefore names the earliest bad knob in this order, not in the file's order.
    return knobs.OnlyKnown({"batteryLow", "refuseWrite", "wrongLength", "dropLink", "noAnswer",
                            "noRestart", "noReconnect", "slowMs", "startStatus",
                            "resumeStartStatus", "syncId", "protocolVersion", "resumePoint",
                            "errorIndication", "extraMessages"}) &&
           knobs.Flag("batteryLow", faults.batteryLow) &&
           knobs.Object("refuseWrite", {"step", "offset", "status"}, faults.refuseWrite,
                        ReadRefuseWrite) &&
           knobs.Object("wrongLength", {"message", "framing"}, faults.wrongLength,
                        ReadWrongLength) &&
           knobs.Object("dropLink", {"step", "offset", "reason"}, faults.dropLink, ReadDropLink) &&
           knobs.Object("noAnswer", {"step", "offset"}, faults.noAnswer, ReadMatch) &&
           knobs.Flag("noRestart", faults.noRestart) &&
           knobs.Flag("noReconnect", faults.noReconnect) && knobs.Number("slowMs", faults.slowMs) &&
           knobs.Number("startStatus", faults.startStatus) &&
           knobs.Number("resumeStartStatus", faults.resumeStartStatus) &&
           knobs.NumberOrNull("syncId", faults.syncId) &&
           knobs.Number("protocolVersion", faults.protocolVersion) &&
           knobs.NumberOrNull("resumePoint", faults.resumePoint) &&
           knobs.Object("errorIndication", {"step", "offset", "code"}, faults.errorIndication,
                        ReadErrorIndication) &&
           ReadExtraMessages(knobs, faults);
}

bool ReadPlan(const FleetFields& entry, std::vector<VmUpgradeSettings::Request>& plan) {
    const json* list = nullptr;
    if (!entry.List("requestPlan", "expected a list of [bytes, offset]", list)) return false;
    if (list == nullptr) return true;
    // A present plan replaces the existing one instead of appending to it. If a later entry fails,
    // the plan holds only the entries read so far.
    plan.clear();
    for (size_t i = 0; i < list->size(); ++i) {
        const std::string name = "requestPlan[" + std::to_string(i) + "]";
        const json& pair = (*list)[i];
        // Each entry must be a two-element array. For example, [1024, 0] asks for 1024 bytes
        // starting right where the previous data ended.
        if (!pair.is_array() || pair.size() != 2)
            return entry.Fail(name, "expected [bytes, offset]");
        VmUpgradeSettings::Request request;
        if (!entry.NumberValue(pair[0], name + "[0]", request.bytes) ||
            !entry.NumberValue(pair[1], name + "[1]", request.offset)) {
            return false;
        }
        plan.push_back(request);
    }
    return true;
}

}  // namespace

bool VmUpgradeSettingsParser::Parse(const json& entry, VmUpgradeSettings& settings,
                                    std::string& error) {
    // A non-object fails here with its own message before any field is looked up.
    if (!entry.is_object()) {
        error = "device: expected an object";
        return false;
    }
    const FleetFields fields(entry, "", error);
    // Any field outside these four, beyond those OnlyKnownDeviceFields itself allows, fails the
    // entry. Because fields are written as they are read, settings may be partly filled when a
    // later field fails.
    return fields.OnlyKnownDeviceFields(
               {"batteryMv", "requestPlan", "validationRounds", "faults"}) &&
           fields.Number("batteryMv", settings.batteryMv) &&
           ReadPlan(fields, settings.requestPlan) &&
           fields.Number("validationRounds", settings.validationRounds) &&
           ReadFaults(fields, settings.faults);
}

}  // namespace mirelo::sim

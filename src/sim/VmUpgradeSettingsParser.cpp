#include "sim/VmUpgradeSettingsParser.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "sim/FleetFields.h"
#include "sim/TaluPacket.h"
#include "sim/VmUpgradeMessage.h"

namespace mirelo::sim {

namespace {

using nlohmann::json;
using Step = VmUpgradeStep;
using Message = VmUpgradeMessage;

constexpr std::pair<std::string_view, Step> kSteps[] = {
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
constexpr std::pair<std::string_view, uint8_t> kMessages[] = {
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
constexpr std::pair<std::string_view, uint16_t> kAcks[] = {
    {"connectAck", TaluPacket::VM_UPGRADE_CONNECT | TaluPacket::ACK_FLAG},
    {"disconnectAck", TaluPacket::VM_UPGRADE_DISCONNECT | TaluPacket::ACK_FLAG},
    {"controlAck", TaluPacket::VM_UPGRADE_CONTROL | TaluPacket::ACK_FLAG},
    {"registerAck", TaluPacket::REGISTER_NOTIFICATION | TaluPacket::ACK_FLAG},
};

bool Fail(std::string& error, const std::string& field, const std::string& problem) {
    error = field + ": " + problem;
    return false;
}

template <typename T, size_t N>
bool Lookup(const std::pair<std::string_view, T> (&table)[N], const json& value, T& out) {
    if (!value.is_string()) return false;
    for (const auto& [name, item] : table) {
        if (name == value.get_ref<const std::string&>()) {
            out = item;
            return true;
        }
    }
    return false;
}

// A whole number from `min` to the largest value of T.
template <typename T>
bool ReadNumber(const json& value, const std::string& field, T& out, std::string& error,
                uint64_t min = 0) {
    const uint64_t max = std::numeric_limits<T>::max();
    const bool whole =
        value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
    if (!whole || value.get<uint64_t>() < min || value.get<uint64_t>() > max) {
        return Fail(
            error, field,
            "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    }
    out = static_cast<T>(value.get<uint64_t>());
    return true;
}

bool ReadBool(const json& value, const std::string& field, bool& out, std::string& error) {
    if (!value.is_boolean()) return Fail(error, field, "expected true or false");
    out = value.get<bool>();
    return true;
}

// An object whose members are all among `known`.
bool CheckObject(const json& value, const std::string& field,
                 std::initializer_list<std::string_view> known, std::string& error) {
    if (!value.is_object()) return Fail(error, field, "expected an object");
    for (const auto& item : value.items()) {
        if (std::find(known.begin(), known.end(), item.key()) == known.end()) {
            return Fail(error, field + "." + item.key(), "unknown field");
        }
    }
    return true;
}

// The "step" member and, for the data step only, the optional "offset".
bool ReadMatch(const json& value, const std::string& field, VmUpgradeStepMatch& match,
               std::string& error) {
    if (!value.contains("step")) return Fail(error, field + ".step", "missing");
    if (!Lookup(kSteps, value["step"], match.step)) {
        return Fail(error, field + ".step", "unknown step " + value["step"].dump());
    }
    if (!value.contains("offset")) return true;
    if (match.step != Step::Data) {
        return Fail(error, field + ".offset", "only the data step has an offset");
    }
    return ReadNumber(value["offset"], field + ".offset", match.offset, error);
}

bool ReadRefuseWrite(const json& value, const std::string& field, VmUpgradeFaults& faults,
                     std::string& error) {
    VmUpgradeFaults::RefuseWrite knob;
    if (!CheckObject(value, field, {"step", "offset", "status"}, error) ||
        !ReadMatch(value, field, knob.match, error)) {
        return false;
    }
    if (!value.contains("status")) return Fail(error, field + ".status", "missing");
    if (!ReadNumber(value["status"], field + ".status", knob.status, error, 1)) return false;
    faults.refuseWrite = knob;
    return true;
}

bool ReadWrongLength(const json& value, const std::string& field, VmUpgradeFaults& faults,
                     std::string& error) {
    VmUpgradeFaults::WrongLength knob;
    if (!CheckObject(value, field, {"message", "framing"}, error)) return false;
    if (!value.contains("message")) return Fail(error, field + ".message", "missing");
    uint8_t opcode = 0;
    const bool isAck = Lookup(kAcks, value["message"], knob.message);
    if (!isAck) {
        if (!Lookup(kMessages, value["message"], opcode)) {
            return Fail(error, field + ".message", "unknown message " + value["message"].dump());
        }
        knob.message = opcode;
    }
    if (value.contains("framing")) {
        if (!ReadBool(value["framing"], field + ".framing", knob.framing, error)) return false;
        if (isAck && knob.framing) {
            return Fail(error, field + ".framing", "an acknowledgement has no length field");
        }
    }
    faults.wrongLength = knob;
    return true;
}

bool ReadDropLink(const json& value, const std::string& field, VmUpgradeFaults& faults,
                  std::string& error) {
    VmUpgradeFaults::DropLink knob;
    if (!CheckObject(value, field, {"step", "offset", "reason"}, error) ||
        !ReadMatch(value, field, knob.match, error)) {
        return false;
    }
    if (value.contains("reason") &&
        !ReadNumber(value["reason"], field + ".reason", knob.reason, error, 1)) {
        return false;
    }
    faults.dropLink = knob;
    return true;
}

bool ReadNoAnswer(const json& value, const std::string& field, VmUpgradeFaults& faults,
                  std::string& error) {
    VmUpgradeStepMatch match;
    if (!CheckObject(value, field, {"step", "offset"}, error) ||
        !ReadMatch(value, field, match, error)) {
        return false;
    }
    faults.noAnswer = match;
    return true;
}

bool ReadErrorIndication(const json& value, const std::string& field, VmUpgradeFaults& faults,
                         std::string& error) {
    VmUpgradeFaults::ErrorIndication knob;
    if (!CheckObject(value, field, {"step", "offset", "code"}, error) ||
        !ReadMatch(value, field, knob.match, error)) {
        return false;
    }
    if (!value.contains("code")) return Fail(error, field + ".code", "missing");
    if (!ReadNumber(value["code"], field + ".code", knob.code, error)) return false;
    faults.errorIndication = knob;
    return true;
}

bool ReadExtraMessages(const json& value, const std::string& field, VmUpgradeFaults& faults,
                       std::string& error) {
    if (!value.is_array()) return Fail(error, field, "expected a list of objects");
    for (size_t i = 0; i < value.size(); ++i) {
        const std::string itemField = field + "[" + std::to_string(i) + "]";
        const json& item = value[i];
        VmUpgradeFaults::ExtraMessage knob;
        if (!CheckObject(item, itemField, {"step", "offset", "message"}, error) ||
            !ReadMatch(item, itemField, knob.match, error)) {
            return false;
        }
        if (!item.contains("message")) return Fail(error, itemField + ".message", "missing");
        const json& message = item["message"];
        if (message.is_number()) {
            if (!ReadNumber(message, itemField + ".message", knob.opcode, error)) return false;
        } else if (!Lookup(kMessages, message, knob.opcode)) {
            return Fail(error, itemField + ".message",
                        "expected an upgrade message name or an opcode, not " + message.dump());
        }
        faults.extraMessages.push_back(knob);
    }
    return true;
}

bool ReadFaults(const json& value, VmUpgradeFaults& faults, std::string& error) {
    if (!value.is_object()) return Fail(error, "faults", "expected an object");
    for (const auto& item : value.items()) {
        const std::string& key = item.key();
        const json& knob = item.value();
        const std::string field = "faults." + key;
        bool ok = false;
        if (key == "batteryLow") {
            ok = ReadBool(knob, field, faults.batteryLow, error);
        } else if (key == "refuseWrite") {
            ok = ReadRefuseWrite(knob, field, faults, error);
        } else if (key == "wrongLength") {
            ok = ReadWrongLength(knob, field, faults, error);
        } else if (key == "dropLink") {
            ok = ReadDropLink(knob, field, faults, error);
        } else if (key == "noAnswer") {
            ok = ReadNoAnswer(knob, field, faults, error);
        } else if (key == "noRestart") {
            ok = ReadBool(knob, field, faults.noRestart, error);
        } else if (key == "noReconnect") {
            ok = ReadBool(knob, field, faults.noReconnect, error);
        } else if (key == "noConnectAfterUpdate") {
            ok = ReadBool(knob, field, faults.noConnectAfterUpdate, error);
        } else if (key == "slowMs") {
            ok = ReadNumber(knob, field, faults.slowMs, error);
        } else if (key == "startStatus") {
            ok = ReadNumber(knob, field, faults.startStatus, error);
        } else if (key == "resumeStartStatus") {
            ok = ReadNumber(knob, field, faults.resumeStartStatus, error);
        } else if (key == "syncId") {
            ok = ReadNumber(knob, field, faults.syncId.emplace(), error);
        } else if (key == "protocolVersion") {
            ok = ReadNumber(knob, field, faults.protocolVersion, error);
        } else if (key == "resumePoint") {
            ok = ReadNumber(knob, field, faults.resumePoint.emplace(), error);
        } else if (key == "errorIndication") {
            ok = ReadErrorIndication(knob, field, faults, error);
        } else if (key == "extraMessages") {
            ok = ReadExtraMessages(knob, field, faults, error);
        } else {
            ok = Fail(error, field, "unknown field");
        }
        if (!ok) return false;
    }
    return true;
}

bool ReadPlan(const json& value, std::vector<VmUpgradeSettings::Request>& plan,
              std::string& error) {
    if (!value.is_array()) return Fail(error, "requestPlan", "expected a list of [bytes, offset]");
    plan.clear();
    for (size_t i = 0; i < value.size(); ++i) {
        const std::string field = "requestPlan[" + std::to_string(i) + "]";
        const json& pair = value[i];
        if (!pair.is_array() || pair.size() != 2)
            return Fail(error, field, "expected [bytes, offset]");
        VmUpgradeSettings::Request request;
        if (!ReadNumber(pair[0], field + "[0]", request.bytes, error) ||
            !ReadNumber(pair[1], field + "[1]", request.offset, error)) {
            return false;
        }
        plan.push_back(request);
    }
    return true;
}

}  // namespace

bool VmUpgradeSettingsParser::Parse(const json& entry, VmUpgradeSettings& settings,
                                    std::string& error) {
    if (!entry.is_object()) return Fail(error, "device", "expected an object");
    FleetFields fields(entry, "", error);
    if (!fields.OnlyKnownDeviceFields({"batteryMv", "requestPlan", "validationRounds", "faults"})) {
        return false;
    }
    if (entry.contains("batteryMv") &&
        !ReadNumber(entry["batteryMv"], "batteryMv", settings.batteryMv, error)) {
        return false;
    }
    if (entry.contains("requestPlan") &&
        !ReadPlan(entry["requestPlan"], settings.requestPlan, error)) {
        return false;
    }
    if (entry.contains("validationRounds") &&
        !ReadNumber(entry["validationRounds"], "validationRounds", settings.validationRounds,
                    error)) {
        return false;
    }
    return !entry.contains("faults") || ReadFaults(entry["faults"], settings.faults, error);
}

}  // namespace mirelo::sim

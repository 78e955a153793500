/*
 * Checks how VmUpgradeDevice::ParseSettings turns a JSON device entry into Settings. The tests
 * cover which defaults survive when fields are left out, how every field and fault knob is read,
 * and the exact error text for each kind of bad entry. Each test goes through Parse and then
 * inspects either the Settings or the error string. The parameterised suite pairs one bad entry
 * with the one message it must produce, so it fixes both the wording and the dotted path, with
 * list indexes, that names the failing field.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "sim/TaluPacket.h"
#include "sim/VmUpgradeDevice.h"
#include "sim/VmUpgradeMessage.h"

namespace mirelo::sim {
namespace {

using Settings = VmUpgradeDevice::Settings;
using Step = VmUpgradeStep;

// nlohmann::json::parse throws on text that is not JSON, so every entry here must be well-formed
// JSON. The BleAddress passed is default-constructed, and only the device-specific checks are
// exercised.
bool Parse(const std::string& text, Settings& settings, std::string& error) {
    return VmUpgradeDevice::ParseSettings(nlohmann::json::parse(text), BleAddress{}, settings,
                                          error);
}

// An entry with only the shared fields must parse and leave Settings as default-constructed: 3700
// mV, no request plan, one validation round, no fault knob set and protocol version 3.
TEST(VmUpgradeDeviceSettingsTest, FieldsLeftOutKeepTheirDefaults) {
    Settings settings;
    std::string error;
    // The fields every device has are the fleet file's to read, and are let through here.
    ASSERT_TRUE(Parse(R"({"name": "Speaker", "address": "00:02:5b:00:a5:a5",
                          "type": "vmupgrade"})",
                      settings, error))
        << error;
    EXPECT_EQ(settings.batteryMv, 3700);
    EXPECT_TRUE(settings.requestPlan.empty());
    EXPECT_EQ(settings.validationRounds, 1u);
    EXPECT_FALSE(settings.faults.batteryLow);
    EXPECT_FALSE(settings.faults.refuseWrite);
    EXPECT_FALSE(settings.faults.dropLink);
    EXPECT_EQ(settings.faults.protocolVersion, 3);
    EXPECT_TRUE(settings.faults.extraMessages.empty());
}

// Sets every field and knob at once, so a knob that the parser skips or reads into the wrong
// member fails here. Step and message names map to VmUpgradeStep and VmUpgradeMessage values, and
// plain numbers are taken as given.
TEST(VmUpgradeDeviceSettingsTest, ReadsEveryFieldAndKnob) {
    Settings settings;
    std::string error;
    ASSERT_TRUE(Parse(R"({
        "batteryMv": 2999, "requestPlan": [[30, 0], [0, 100]], "validationRounds": 4,
        "faults": {
            "batteryLow": true,
            "refuseWrite": {"step": "data", "offset": 48, "status": 128},
            "wrongLength": {"message": "syncCfm", "framing": true},
            "dropLink": {"step": "transferCompleteRes", "reason": 19},
            "noAnswer": {"step": "commitRes"},
            "noRestart": true, "noReconnect": true, "slowMs": 250,
            "startStatus": 29, "resumeStartStatus": 40,
            "syncId": 305419897, "protocolVersion": 2, "resumePoint": 5,
            "errorIndication": {"step": "data", "offset": 24, "code": 33},
            "extraMessages": [{"step": "startDataReq", "message": "transferCompleteInd"},
                              {"step": "syncReq", "message": 9}]
        }})",
                      settings, error))
        << error;
    EXPECT_EQ(settings.batteryMv, 2999);
    ASSERT_EQ(settings.requestPlan.size(), 2u);
    EXPECT_EQ(settings.requestPlan[0], (Settings::Request{30, 0}));
    EXPECT_EQ(settings.requestPlan[1], (Settings::Request{0, 100}));
    EXPECT_EQ(settings.validationRounds, 4u);

    const VmUpgradeFaults& f = settings.faults;
    EXPECT_TRUE(f.batteryLow);
    ASSERT_TRUE(f.refuseWrite);
    EXPECT_EQ(f.refuseWrite->match.step, Step::Data);
    EXPECT_EQ(f.refuseWrite->match.offset, 48u);
    EXPECT_EQ(f.refuseWrite->status, 128);
    ASSERT_TRUE(f.wrongLength);
    EXPECT_EQ(f.wrongLength->message, VmUpgradeMessage::SYNC_CFM);
    EXPECT_TRUE(f.wrongLength->framing);
    ASSERT_TRUE(f.dropLink);
    EXPECT_EQ(f.dropLink->match.step, Step::TransferCompleteRes);
    EXPECT_EQ(f.dropLink->reason, 19);
    ASSERT_TRUE(f.noAnswer);
    EXPECT_EQ(f.noAnswer->step, Step::CommitRes);
    EXPECT_TRUE(f.noRestart);
    EXPECT_TRUE(f.noReconnect);
    EXPECT_EQ(f.slowMs, 250u);
    EXPECT_EQ(f.startStatus, 29);
    EXPECT_EQ(f.resumeStartStatus, 40);
    // 305419897 in decimal is 0x12345679, so the id is stored as the plain number written in the
    // entry.
    EXPECT_EQ(f.syncId, 0x12345679u);
    EXPECT_EQ(f.protocolVersion, 2);
    EXPECT_EQ(f.resumePoint, 5);
    ASSERT_TRUE(f.errorIndication);
    EXPECT_EQ(f.errorIndication->match.offset, 24u);
    EXPECT_EQ(f.errorIndication->code, 33);
    // extraMessages takes either a message name or a bare opcode. The second entry gives 9, which
    // is kept as the opcode itself.
    ASSERT_EQ(f.extraMessages.size(), 2u);
    EXPECT_EQ(f.extraMessages[0].match.step, Step::StartDataReq);
    EXPECT_EQ(f.extraMessages[0].opcode, VmUpgradeMessage::TRANSFER_COMPLETE_IND);
    EXPECT_EQ(f.extraMessages[1].opcode, 9);
}

// wrongLength can also name an acknowledgement: "registerAck" becomes the register-notification
// command with the acknowledgement flag set, not an upgrade message opcode.
TEST(VmUpgradeDeviceSettingsTest, AcknowledgementsAreNamedForTheWrongLengthKnob) {
    Settings settings;
    std::string error;
    ASSERT_TRUE(
        Parse(R"({"faults": {"wrongLength": {"message": "registerAck"}}})", settings, error))
        << error;
    EXPECT_EQ(settings.faults.wrongLength->message,
              TaluPacket::REGISTER_NOTIFICATION | TaluPacket::ACK_FLAG);
}

// One bad entry and the exact error text it must yield.
struct InvalidCase {
    const char* entry;
    const char* error;
};

class VmUpgradeDeviceSettingsInvalidTest : public ::testing::TestWithParam<InvalidCase> {};

// Parse must fail and the error must match word for word, including the field path such as
// faults.refuseWrite.status or requestPlan[0][1].
TEST_P(VmUpgradeDeviceSettingsInvalidTest, IsRefusedWithTheFieldNamed) {
    Settings settings;
    std::string error;
    EXPECT_FALSE(Parse(GetParam().entry, settings, error));
    EXPECT_EQ(error, GetParam().error);
}

// The cases cover each way a value can be wrong. Out of range: 70000 and -1 for a 16-bit field,
// and status 0 where 1 to 255 is allowed. Wrong JSON type: "3700" as a string, 1.5 where a whole
// number is needed, [] for faults. Wrong shape: [1] as a request. Also covered are unknown fields,
// missing required members, an offset on a step other than data, and names outside the allowed
// list. The name lists inside the expected errors fix their order. controlAck is accepted by
// wrongLength but refused in extraMessages, and framing is refused for acknowledgements.
INSTANTIATE_TEST_SUITE_P(
    Entries, VmUpgradeDeviceSettingsInvalidTest,
    ::testing::Values(
        InvalidCase{R"({"batteryMv": 70000})",
                    "batteryMv: expected a whole number from 0 to 65535"},
        InvalidCase{R"({"batteryMv": -1})", "batteryMv: expected a whole number from 0 to 65535"},
        InvalidCase{R"({"batteryMv": "3700"})",
                    "batteryMv: expected a whole number from 0 to 65535"},
        InvalidCase{R"({"validationRounds": 1.5})",
                    "validationRounds: expected a whole number from 0 to 4294967295"},
        InvalidCase{R"({"requestPlan": {}})", "requestPlan: expected a list of [bytes, offset]"},
        InvalidCase{R"({"requestPlan": [[30, 0], [1]]})",
                    "requestPlan[1]: expected [bytes, offset]"},
        InvalidCase{R"({"requestPlan": [[30, -2]]})",
                    "requestPlan[0][1]: expected a whole number from 0 to 4294967295"},
        InvalidCase{R"({"faults": []})", "faults: expected an object"},
        InvalidCase{R"({"faults": {"slowResponses": 5}})", "faults.slowResponses: unknown field"},
        InvalidCase{R"({"faults": {"noRestart": "yes"}})",
                    "faults.noRestart: expected true or false"},
        InvalidCase{R"({"faults": {"refuseWrite": 3}})", "faults.refuseWrite: expected an object"},
        InvalidCase{
            R"({"faults": {"refuseWrite": {"step": "start", "status": 3}}})",
            R"(faults.refuseWrite.step: expected one of "connect", "disconnect", "register", )"
            R"("syncReq", "startReq", "startDataReq", "data", "validationReq", )"
            R"("transferCompleteRes", "inProgressRes", "commitRes", "abortReq")"},
        InvalidCase{R"({"faults": {"refuseWrite": {"step": "startReq"}}})",
                    "faults.refuseWrite.status: missing"},
        InvalidCase{R"({"faults": {"refuseWrite": {"step": "startReq", "status": 0}}})",
                    "faults.refuseWrite.status: expected a whole number from 1 to 255"},
        InvalidCase{R"({"faults": {"noAnswer": {}}})", "faults.noAnswer.step: missing"},
        InvalidCase{R"({"faults": {"dropLink": {"step": "syncReq", "offset": 4}}})",
                    R"(faults.dropLink.offset: only the step "data" has an offset)"},
        InvalidCase{R"({"faults": {"dropLink": {"step": "data", "when": 4}}})",
                    "faults.dropLink.when: unknown field"},
        InvalidCase{R"({"faults": {"wrongLength": {"message": "startReq"}}})",
                    R"(faults.wrongLength.message: expected one of "startCfm", "dataBytesReq", )"
                    R"("suspendInd", "resumeInd", "abortCfm", "progressCfm", )"
                    R"("transferCompleteInd", "inProgressInd", "commitReq", "errorWarnInd", )"
                    R"("completeInd", "syncCfm", "validationDoneCfm", "versionCfm", )"
                    R"("variantCfm", "connectAck", "disconnectAck", "controlAck", "registerAck")"},
        InvalidCase{R"({"faults": {"wrongLength": {"message": "connectAck", "framing": true}}})",
                    "faults.wrongLength.framing: an acknowledgement has no length field"},
        InvalidCase{R"({"faults": {"errorIndication": {"step": "data", "code": 65536}}})",
                    "faults.errorIndication.code: expected a whole number from 0 to 65535"},
        InvalidCase{R"({"faults": {"extraMessages": {"step": "data"}}})",
                    "faults.extraMessages: expected a list of objects"},
        InvalidCase{R"({"faults": {"extraMessages": [{"step": "data", "message": 300}]}})",
                    "faults.extraMessages[0].message: expected a whole number from 0 to 255"},
        InvalidCase{
            R"({"faults": {"extraMessages": [{"step": "data", "message": "controlAck"}]}})",
            "faults.extraMessages[0].message: expected an upgrade message name or an opcode, "
            R"(not "controlAck")"}));

}  // namespace
}  // namespace mirelo::sim

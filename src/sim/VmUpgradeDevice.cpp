/*
 * Simulates a device that takes a firmware upgrade over the vendor command service. Host packets
 * written to the command characteristic enter OnWrite, which first lets one-shot faults intercept
 * them and then dispatches channel commands and upgrade messages. Each upgrade message is checked
 * against the current stage, acknowledged and answered, moving from sync and start through data
 * requests, validation and transfer complete to commit. Device messages the host must acknowledge
 * queue in m_awaiting and are matched in order by OnHostAck, and FinishTransfer reports each
 * opened transfer once through the port's dump.
 */
#include "sim/VmUpgradeDevice.h"

#include <span>
#include <string_view>
#include <utility>

#include "sim/TaluPacket.h"
#include "sim/TaluProfile.h"
#include "sim/VmUpgradeMessage.h"
#include "sim/VmUpgradeSettingsParser.h"

namespace mirelo::sim {

namespace {

using Step = VmUpgradeStep;
using Message = VmUpgradeMessage;

// Statuses of the device's acknowledgements.
constexpr uint8_t kSuccess = 0;
constexpr uint8_t kNotSupported = 1;
constexpr uint8_t kInvalidParameter = 5;
constexpr uint8_t kIncorrectState = 6;

constexpr uint16_t kAttWriteNotPermitted = 3;
constexpr uint8_t kResumeCommit = 3;  // the data is in and the device restarted
constexpr uint8_t kErrorBatteryLow = 0x21;

// Codes 0 and 1 report success, 0x80 and above are warnings, everything between is an error.
bool IsError(uint16_t code) { return code > 1 && code < 0x80; }

// Opcodes outside this list map to no step, so no fault can match them and OnUpgradeMessage
// answers them with kNotSupported.
std::optional<Step> StepOfOpcode(uint8_t opcode) {
    switch (opcode) {
        case Message::SYNC_REQ:
            return Step::SyncReq;
        case Message::START_REQ:
            return Step::StartReq;
        case Message::START_DATA_REQ:
            return Step::StartDataReq;
        case Message::DATA:
            return Step::Data;
        case Message::IS_VALIDATION_DONE_REQ:
            return Step::ValidationReq;
        case Message::TRANSFER_COMPLETE_RES:
            return Step::TransferCompleteRes;
        case Message::IN_PROGRESS_RES:
            return Step::InProgressRes;
        case Message::COMMIT_RES:
            return Step::CommitRes;
        case Message::ABORT_REQ:
            return Step::AbortReq;
        default:
            return std::nullopt;
    }
}

// Only these three channel commands map to steps; other commands skip the faults and get a
// kNotSupported ack in OnWrite.
std::optional<Step> StepOfCommand(uint16_t command) {
    switch (command) {
        case TaluPacket::VM_UPGRADE_CONNECT:
            return Step::Connect;
        case TaluPacket::VM_UPGRADE_DISCONNECT:
            return Step::Disconnect;
        case TaluPacket::REGISTER_NOTIFICATION:
            return Step::Register;
        default:
            return std::nullopt;
    }
}

// Wrong state before wrong length, as the host checks the device's messages.
uint8_t Expect(bool inState, bool goodLength) {
    // With both wrong, the host sees kIncorrectState (6), never kInvalidParameter (5).
    return !inState ? kIncorrectState : !goodLength ? kInvalidParameter : kSuccess;
}

// Marks a one-shot knob as used; false when it was used already. `Flag` is a bool or the
// proxy of a std::vector<bool> element.
template <typename Flag>
bool Fire(Flag&& fired) {
    // Returns true only on the first call for a flag. Neither ResetLink nor BeginTransfer clears
    // m_fired, so each fault fires once across links and transfers.
    const bool was = fired;
    fired = true;
    return !was;
}

}  // namespace

VmUpgradeDevice::VmUpgradeDevice(Settings settings)
    : m_settings(std::move(settings)), m_transfer(m_settings.requestPlan) {
    // One flag per configured extra message, so index i in SendFaultMessages lines up with
    // faults.extraMessages[i].
    m_fired.extraMessages.resize(m_settings.faults.extraMessages.size());
}

bool VmUpgradeDevice::ParseSettings(const nlohmann::json& entry, const BleAddress& /*address*/,
                                    Settings& settings, std::string& error) {
    return VmUpgradeSettingsParser::Parse(entry, settings, error);
}

CharRef VmUpgradeDevice::CommandChar() {
    return {TaluProfile::Uuid(TaluProfile::kService), TaluProfile::Uuid(TaluProfile::kCommand)};
}

CharRef VmUpgradeDevice::ResponseChar() {
    return {TaluProfile::Uuid(TaluProfile::kService), TaluProfile::Uuid(TaluProfile::kResponse)};
}

std::vector<ServiceLayout> VmUpgradeDevice::Services() const {
    ServiceLayout talu{TaluProfile::Uuid(TaluProfile::kService), {}};
    for (auto [id, properties] : {std::pair<uint16_t, uint8_t>{TaluProfile::kCommand, PROP_WRITE},
                                  {TaluProfile::kResponse, PROP_NOTIFY},
                                  {TaluProfile::kData, PROP_READ | PROP_NOTIFY}}) {
        CharacteristicLayout characteristic;
        characteristic.uuid = TaluProfile::Uuid(id);
        characteristic.properties = properties;
        // Response and data notify and so get a CCCD; the command characteristic is write-only.
        characteristic.hasCccd = (properties & PROP_NOTIFY) != 0;
        talu.characteristics.push_back(characteristic);
    }
    return {talu};
}

void VmUpgradeDevice::OnConnected() { ResetLink(); }

void VmUpgradeDevice::OnDisconnected() {
    // At resume point 3 (after the device's own restart too) the upgrade waits for its commit
    // on a later link.
    if (m_resumePoint != kResumeCommit) FinishTransfer("disconnected");
    ResetLink();
}

AttResult VmUpgradeDevice::OnRead(const CharRef& /*ch*/) { return {}; }

AttResult VmUpgradeDevice::OnWrite(const CharRef& ch, const std::vector<uint8_t>& value) {
    AttResult result;
    if (!(ch == CommandChar())) {
        result.status = kAttWriteNotPermitted;
        return result;
    }
    result.extraDelayMs = m_settings.faults.slowMs;
    TaluPacket packet;
    // Packets too short or of another vendor are not for this channel.
    if (!TaluPacket::Parse(value, packet) || packet.vendor != TaluPacket::VENDOR_ID) return result;
    // Of the host's acknowledgements, only the one for an upgrade message is used; the rest are
    // dropped without an answer.
    if (packet.command & TaluPacket::ACK_FLAG) {
        if (packet.command == (TaluPacket::VM_UPGRADE_CONTROL | TaluPacket::ACK_FLAG)) {
            OnHostAck(packet.payload);
        }
        return result;
    }
    Message message;
    const bool isControl = packet.command == TaluPacket::VM_UPGRADE_CONTROL;
    // A control packet whose payload does not parse as an upgrade message has no step, so faults
    // cannot catch it, and it gets kInvalidParameter below.
    const bool framed = isControl && Message::Parse(packet.payload, message);
    const std::optional<Step> step = isControl
                                         ? (framed ? StepOfOpcode(message.opcode) : std::nullopt)
                                         : StepOfCommand(packet.command);
    // An intercepted write is neither acknowledged nor answered; only the write result carries the
    // fault, and slowMs still delays it.
    if (step && Intercept(*step, result)) return result;

    switch (packet.command) {
        case TaluPacket::VM_UPGRADE_CONNECT:
            OnVmUpgradeConnect();
            break;
        case TaluPacket::VM_UPGRADE_DISCONNECT:
            OnVmUpgradeDisconnect();
            break;
        case TaluPacket::REGISTER_NOTIFICATION:
            OnRegister(packet.payload);
            break;
        case TaluPacket::VM_UPGRADE_CONTROL:
            if (framed) {
                OnUpgradeMessage(message);
            } else {
                SendAck(packet.command, kInvalidParameter);
            }
            break;
        default:
            SendAck(packet.command, kNotSupported);
    }
    return result;
}

bool VmUpgradeDevice::Reached(const VmUpgradeStepMatch& match, Step step) const {
    // For Data, the match also waits for the byte count: with offset 1000 it fires on the first
    // data message once at least 1000 bytes are stored. Intercept sees the count before the
    // current message is stored, and SendFaultMessages sees it after.
    return match.step == step && (step != Step::Data || Received().size() >= match.offset);
}

bool VmUpgradeDevice::Intercept(Step step, AttResult& result) {
    const VmUpgradeFaults& faults = m_settings.faults;
    if (faults.refuseWrite && Reached(faults.refuseWrite->match, step) &&
        Fire(m_fired.refuseWrite)) {
        result.status = faults.refuseWrite->status;
        return true;
    }
    if (faults.dropLink && Reached(faults.dropLink->match, step) && Fire(m_fired.dropLink)) {
        // Dropped from the loop, not from inside the host's write.
        const uint8_t reason = faults.dropLink->reason;
        // The port timer defers the disconnect until this write has returned, and the write itself
        // is marked as getting no response.
        Port().After(0, [this, reason] { Port().Disconnect(reason); });
        result.noResponse = true;
        return true;
    }
    // noAnswer swallows the write: it succeeds at the ATT level, but nothing is acknowledged or
    // answered.
    return faults.noAnswer && Reached(*faults.noAnswer, step) && Fire(m_fired.noAnswer);
}

bool VmUpgradeDevice::SendFaultMessages(Step step) {
    const VmUpgradeFaults& faults = m_settings.faults;
    for (size_t i = 0; i < faults.extraMessages.size(); ++i) {
        const VmUpgradeFaults::ExtraMessage& extra = faults.extraMessages[i];
        if (Reached(extra.match, step) && Fire(m_fired.extraMessages[i])) {
            SendMessage(extra.opcode, PayloadOf(extra.opcode));
        }
    }
    if (!faults.errorIndication || !Reached(faults.errorIndication->match, step) ||
        !Fire(m_fired.errorIndication)) {
        return true;
    }
    const uint16_t code = faults.errorIndication->code;
    std::vector<uint8_t> payload;
    TaluPacket::AppendBe16(payload, code);
    SendMessage(Message::ERROR_WARN_IND, payload);
    // A success or warning code leaves the upgrade running. An error code (2 to 0x7F) ends it and
    // returns false, so OnUpgradeMessage skips its answer.
    if (!IsError(code)) return true;
    EndUpgrade("error");
    return false;
}

void VmUpgradeDevice::OnVmUpgradeConnect() {
    // While the channel is silent, a connect gets no acknowledgement at all.
    if (m_channelSilent) return;
    m_vmUpgradeConnected = true;
    SendAck(TaluPacket::VM_UPGRADE_CONNECT, kSuccess);
    SendFaultMessages(Step::Connect);
}

void VmUpgradeDevice::OnVmUpgradeDisconnect() {
    // The stage returns to Idle even when no VM upgrade connection was open; that case is
    // acknowledged with kIncorrectState.
    const uint8_t status = m_vmUpgradeConnected ? kSuccess : kIncorrectState;
    m_vmUpgradeConnected = false;
    m_stage = Stage::Idle;
    SendAck(TaluPacket::VM_UPGRADE_DISCONNECT, status);
    if (status == kSuccess) SendFaultMessages(Step::Disconnect);
}

void VmUpgradeDevice::OnRegister(const std::vector<uint8_t>& payload) {
    // The payload must be exactly the one VM upgrade event id; from then on, SendMessage wraps
    // device messages as event notifications.
    const bool ok = payload.size() == 1 && payload[0] == TaluPacket::EVENT_VM_UPGRADE;
    if (ok) m_registered = true;
    SendAck(TaluPacket::REGISTER_NOTIFICATION, ok ? kSuccess : kInvalidParameter);
    if (ok) SendFaultMessages(Step::Register);
}

void VmUpgradeDevice::OnHostAck(const std::vector<uint8_t>& payload) {
    // Acks pair with device messages in sending order, one per m_awaiting entry; an empty ack, or
    // one with nothing awaited, is ignored.
    if (payload.empty() || m_awaiting.empty()) return;
    const Awaiting awaited = m_awaiting.front();
    m_awaiting.pop_front();
    const uint8_t status = payload[0];
    m_hostAcks.push_back({awaited.opcode, status});
    // A failed ack matters only when it answered a data request that is still tied to the current
    // transfer.
    if (status == kSuccess || !awaited.request) return;
    // The host did not take the data request (e.g. its start offset lies beyond the image):
    // the plan goes on.
    if (m_transfer.Refuse(*awaited.request) && m_stage == Stage::Requesting) SendNextRequest();
}

void VmUpgradeDevice::OnUpgradeMessage(const Message& message) {
    const std::optional<Step> step = StepOfOpcode(message.opcode);
    if (!step) {
        SendAck(TaluPacket::VM_UPGRADE_CONTROL, kNotSupported);
        return;
    }
    // Messages are checked only inside a VM upgrade connection; otherwise every known message gets
    // kIncorrectState.
    const uint8_t status = m_vmUpgradeConnected ? Check(*step, message.payload) : kIncorrectState;
    if (status == kSuccess && *step == Step::Data) {
        // The first payload byte is the last-data flag; the bytes after it are stored before the
        // acknowledgement goes out.
        m_transfer.Store(std::span(message.payload).subspan(1));
    }
    SendAck(TaluPacket::VM_UPGRADE_CONTROL, status);
    // The answer follows the ack and is skipped when a fault's error indication has ended the
    // upgrade.
    if (status == kSuccess && SendFaultMessages(*step)) Answer(*step, message.payload);
}

uint8_t VmUpgradeDevice::Check(Step step, const std::vector<uint8_t>& p) const {
    switch (step) {
        case Step::SyncReq:
            return Expect(m_stage == Stage::Idle || m_stage == Stage::Synced, p.size() == 4);
        case Step::StartReq:
            return Expect(m_stage == Stage::Synced, p.empty());
        case Step::StartDataReq:
            return Expect(m_stage == Stage::Started, p.empty());
        case Step::Data:
            // A flag of 0 or 1, and no more bytes than the request left.
            return Expect(m_stage == Stage::Requesting,
                          !p.empty() && p[0] <= 1 && m_transfer.Fits(p.size() - 1));
        case Step::ValidationReq:
            return Expect(m_stage == Stage::Validating, p.empty());
        case Step::TransferCompleteRes:
            return Expect(m_stage == Stage::TransferComplete, p.size() == 1);
        case Step::InProgressRes:
            return Expect(m_stage == Stage::Resumed, p.size() == 1);
        case Step::CommitRes:
            return Expect(m_stage == Stage::Committing, p.size() == 1);
        case Step::AbortReq:
            return Expect(true, p.empty());
        default:
            return kIncorrectState;  // not an upgrade message
    }
}

void VmUpgradeDevice::Answer(Step step, const std::vector<uint8_t>& p) {
    switch (step) {
        case Step::SyncReq:
            OnSyncReq(TaluPacket::ReadBe(p));
            break;
        case Step::StartReq:
            OnStartReq();
            break;
        case Step::StartDataReq:
            SendNextRequest();
            break;
        case Step::Data:
            // Flag 1 ends the image whether or not the current request is filled. With flag 0, the
            // next request goes out only once this one is filled; otherwise the device waits for
            // more data.
            if (p[0] == 1) {
                m_stage = Stage::Validating;  // the image ended
            } else if (m_transfer.RequestFulfilled()) {
                SendNextRequest();
            }
            break;
        case Step::ValidationReq:
            OnValidationReq();
            break;
        case Step::TransferCompleteRes:
            if (p[0] == 0) {
                ApplyImage();
            } else {
                EndUpgrade("aborted");
            }
            break;
        case Step::InProgressRes:
            if (p[0] == 0) {
                m_stage = Stage::Committing;
                SendMessage(Message::COMMIT_REQ, {});
            } else {
                EndUpgrade("aborted");
            }
            break;
        case Step::CommitRes:
            if (p[0] == 0) {
                SendMessage(Message::COMPLETE_IND, {});
                m_channelSilent = m_settings.faults.noConnectAfterUpdate;
            }
            EndUpgrade(p[0] == 0 ? "complete" : "aborted");
            break;
        case Step::AbortReq:
            SendMessage(Message::ABORT_CFM, {});
            EndUpgrade("aborted");
            break;
        default:
            break;
    }
}

void VmUpgradeDevice::OnSyncReq(uint32_t syncId) {
    // A pending upgrade with another sync id is replaced by the new one.
    if (m_resumePoint != 0 && syncId != m_syncId) EndUpgrade("aborted");
    m_syncId = syncId;
    m_stage = Stage::Synced;
    SendMessage(Message::SYNC_CFM, PayloadOf(Message::SYNC_CFM));
}

void VmUpgradeDevice::OnStartReq() {
    const VmUpgradeFaults& faults = m_settings.faults;
    const bool resuming = m_resumePoint == kResumeCommit;
    // Resuming takes precedence over the battery-low fault, which takes precedence over the
    // configured start status.
    const uint8_t status = resuming            ? faults.resumeStartStatus
                           : faults.batteryLow ? kErrorBatteryLow
                                               : faults.startStatus;
    SendMessage(Message::START_CFM, StartCfmPayload(status));
    // A refused start leaves the stage at Synced, so the host may send START_REQ again.
    if (status != kSuccess) return;
    if (resuming) {
        m_stage = Stage::Resumed;
        // Resuming skips the data phase; Resumed accepts only IN_PROGRESS_RES, and a success there
        // leads to COMMIT_REQ.
        m_resumePointUsed = kResumeCommit;
    } else {
        BeginTransfer();
    }
}

void VmUpgradeDevice::OnValidationReq() {
    // With validationRounds 2, the first two requests are told to wait kValidationBackoffMs and
    // the third gets TRANSFER_COMPLETE_IND.
    if (m_validationRounds < m_settings.validationRounds) {
        ++m_validationRounds;
        SendMessage(Message::IS_VALIDATION_DONE_CFM, PayloadOf(Message::IS_VALIDATION_DONE_CFM));
        return;
    }
    m_stage = Stage::TransferComplete;
    SendMessage(Message::TRANSFER_COMPLETE_IND, {});
}

void VmUpgradeDevice::BeginTransfer() {
    FinishTransfer("aborted");  // one left open by a closed VM upgrade connection
    m_transferOpen = true;
    m_resumePointUsed = 0;
    m_transfer.Reset();
    // Clears the request indexes of acks still awaited, so a late refusal from the earlier
    // transfer cannot touch the new plan.
    for (Awaiting& awaiting : m_awaiting) awaiting.request.reset();  // of the earlier transfer
    m_validationRounds = 0;
    m_stage = Stage::Started;
}

void VmUpgradeDevice::SendNextRequest() {
    const VmUpgradeTransfer::Request request = m_transfer.NextRequest();
    m_stage = Stage::Requesting;
    std::vector<uint8_t> payload;
    // A request for 4096 bytes at offset 0 encodes as 00 00 10 00 00 00 00 00.
    TaluPacket::AppendBe32(payload, request.bytes);
    TaluPacket::AppendBe32(payload, request.offset);
    // The request's index rides with the awaited ack, so OnHostAck can refuse it in m_transfer.
    SendMessage(Message::DATA_BYTES_REQ, payload, m_transfer.RequestCount() - 1);
}

void VmUpgradeDevice::ApplyImage() {
    const VmUpgradeFaults& faults = m_settings.faults;
    // At resume point 3, OnDisconnected leaves the transfer open, so it is reported at the commit
    // on a later link.
    m_resumePoint = kResumeCommit;
    m_stage = Stage::Idle;
    // Without a restart the device applies the image in place; its next VM upgrade connection
    // resumes at point 3 on the same link.
    if (faults.noRestart) return;
    Port().After(kRestartDelayMs + faults.slowMs, [this] {
        const bool comesBack = !m_settings.faults.noReconnect;
        // Without a reconnect, the transfer is reported here, and the restart leaves the device
        // powered off.
        if (!comesBack) FinishTransfer("notReconnected");
        Port().Restart(kRestartDowntimeMs, comesBack);
    });
}

void VmUpgradeDevice::EndUpgrade(const char* outcome) {
    FinishTransfer(outcome);
    m_resumePoint = 0;
    m_stage = Stage::Idle;
}

void VmUpgradeDevice::FinishTransfer(const char* outcome) {
    // std::exchange makes each opened transfer report once, however many ending paths run.
    if (!std::exchange(m_transferOpen, false)) return;
    // Only a "complete" outcome counts, and the count keeps growing over the device's life.
    if (std::string_view(outcome) == "complete") ++m_completedTransfers;
    const nlohmann::json report = {{"method", "vmupgrade"},
                                   {"outcome", outcome},
                                   {"completedTransfers", m_completedTransfers},
                                   {"bytes", Received().size()},
                                   {"chunks", Chunks()},
                                   {"resumePointUsed", m_resumePointUsed}};
    Port().DumpTransfer(Received(), report.dump());
}

void VmUpgradeDevice::ResetLink() {
    m_vmUpgradeConnected = false;
    m_registered = false;
    m_stage = Stage::Idle;
    // Unanswered acks of the old link are dropped, while the resume point and the open transfer
    // survive for a later link.
    m_awaiting.clear();
}

void VmUpgradeDevice::SendAck(uint16_t command, uint8_t status) {
    TaluPacket packet;
    packet.command = command | TaluPacket::ACK_FLAG;
    const auto& wrong = m_settings.faults.wrongLength;
    // A wrongLength fault aimed at this ack drops its status byte once, leaving a four-byte packet
    // with only the header.
    if (!(wrong && wrong->message == packet.command && Fire(m_fired.wrongLength))) {
        packet.payload.push_back(status);
    }
    Port().Notify(ResponseChar(), packet.Bytes());
}

void VmUpgradeDevice::SendMessage(uint8_t opcode, std::vector<uint8_t> payload,
                                  std::optional<size_t> request) {
    Message message{opcode, std::move(payload)};
    std::optional<size_t> declared;
    const auto& wrong = m_settings.faults.wrongLength;
    if (wrong && wrong->message == opcode && Fire(m_fired.wrongLength)) {
        // The size is saved before the zero byte is added, so with framing the declared length is
        // one short of the payload sent.
        if (wrong->framing) declared = message.payload.size();
        message.payload.push_back(0);
    }
    TaluPacket packet;
    // Before registration, device messages go out as VM_UPGRADE_CONTROL packets; after it, as
    // EVENT_NOTIFICATION with the event id ahead of the message.
    if (m_registered) {
        packet.command = TaluPacket::EVENT_NOTIFICATION;
        packet.payload = {TaluPacket::EVENT_VM_UPGRADE};
    } else {
        packet.command = TaluPacket::VM_UPGRADE_CONTROL;
    }
    const std::vector<uint8_t> framed = message.Bytes(declared);
    packet.payload.insert(packet.payload.end(), framed.begin(), framed.end());
    // The entry is queued before the notification goes out, so an ack sent in response finds it.
    if (Message::FromDevice(opcode)) m_awaiting.push_back({opcode, request});
    Port().Notify(ResponseChar(), packet.Bytes());
}

std::vector<uint8_t> VmUpgradeDevice::PayloadOf(uint8_t opcode) const {
    const VmUpgradeFaults& faults = m_settings.faults;
    std::vector<uint8_t> payload;
    switch (opcode) {
        case Message::SYNC_CFM:
            // Six bytes: resume point, sync id as four big-endian bytes, protocol version; faults
            // can override the first two.
            payload.push_back(faults.resumePoint.value_or(m_resumePoint));
            TaluPacket::AppendBe32(payload, faults.syncId.value_or(m_syncId));
            payload.push_back(faults.protocolVersion);
            break;
        case Message::START_CFM:
            return StartCfmPayload(kSuccess);
        case Message::DATA_BYTES_REQ:
            // Zero-filled payloads of the right size, for extra fault messages sent out of turn.
            payload.assign(8, 0);
            break;
        case Message::ERROR_WARN_IND:
            payload.assign(2, 0);
            break;
        case Message::IS_VALIDATION_DONE_CFM:
            TaluPacket::AppendBe16(payload, kValidationBackoffMs);
            break;
        default:
            break;
    }
    return payload;
}

std::vector<uint8_t> VmUpgradeDevice::StartCfmPayload(uint8_t status) const {
    std::vector<uint8_t> payload{status};
    // Status, then battery millivolts big-endian: a success at 3700 mV gives 00 0E 74.
    TaluPacket::AppendBe16(payload, m_settings.batteryMv);
    return payload;
}

}  // namespace mirelo::sim

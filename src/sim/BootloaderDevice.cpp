/*
 * Simulates a device whose application can restart into a bootloader that takes a firmware image
 * over GATT. WriteStep first maps each write to a Step. The configured faults then apply through
 * Interrupt, which drops the link or stays silent, and Refusal, which answers with a status; only
 * then does Act run the step. Reads pass through the same Interrupt before ReadValue. Image bytes
 * gather in m_transfer from Start to Complete; Conclude then notifies the verdict, Finish writes
 * the report, and ScheduleRestart later switches m_mode.
 */
#include "sim/BootloaderDevice.h"

#include "core/ByteReader.h"
#include "core/ByteWriter.h"
#include "sim/BootloaderImageCheck.h"
#include "sim/BootloaderProfile.h"
#include "sim/BootloaderSettingsParser.h"

namespace mirelo::sim {

using Profile = BootloaderProfile;
using Value = BootloaderValue;

namespace {

// Numbered identity requests written to the key request characteristic.
enum : uint8_t {
    // Only these five values are accepted on the key request characteristic; any other byte is
    // refused as not allowed.
    kRequestOtaMode = 0,
    kRequestAddress = 1,
    kRequestCrystalTrim = 2,
    kRequestIdentityRoot = 17,
    kRequestEncryptionRoot = 18,
};

constexpr uint8_t kLinkLossReason = 0x08;  // supervision timeout
// Data chunks must be 1 to 20 bytes long; any other length gets the invalid length status.
constexpr size_t kMaxChunk = 20;

CharRef Ref(uint16_t service, uint16_t characteristic) {
    return CharRef{Profile::Uuid(service), Profile::Uuid(characteristic)};
}

// Faults match by step. For Data they also need the bytes already received to have reached the
// fault's offset, so a fault at offset 100 matches every chunk that starts at 100 or later.
bool Matches(const std::optional<BootloaderStepMatch>& match, BootloaderStep step,
             uint32_t offset) {
    return match && match->step == step &&
           (step != BootloaderStep::Data || offset >= match->offset);
}

// Every status without its own outcome, including one set by a refuseWrite fault, is recorded as
// "refused".
const char* OutcomeOf(uint16_t status) {
    switch (status) {
        case ATT_SUCCESS:
            return "complete";
        case BootloaderDevice::kStatusImageTooBig:
            return "imageTooBig";
        case BootloaderDevice::kStatusImageCorrupted:
            return "corrupted";
        case BootloaderDevice::kStatusBatteryLow:
            return "batteryLow";
        default:
            return "refused";
    }
}

// Each of the eight words goes out least significant byte first, which gives 16 bytes.
std::vector<uint8_t> WordBytes(const std::array<uint16_t, 8>& words) {
    ByteWriter bytes;
    for (const uint16_t word : words) bytes.Le16(word);
    return bytes.Take();
}

// The six address bytes fill the low 48 bits, first byte highest: 00:02:5b:00:a5:a5 gives
// 0x00025b00a5a5.
uint64_t Seed(const std::array<uint8_t, 6>& address) {
    uint64_t seed = 0;
    for (const uint8_t byte : address) seed = seed << 8 | byte;
    return seed;
}

}  // namespace

bool BootloaderDevice::ParseSettings(const nlohmann::json& entry, const BleAddress& address,
                                     Settings& settings, std::string& error) {
    return BootloaderSettingsParser::Parse(entry, address, settings, error);
}

BootloaderDevice::BootloaderDevice(Settings settings)
    : m_settings(std::move(settings)),
      m_gatt(m_settings.keyAccess == Settings::KeyAccess::KeyBlock, m_settings.bootloaderOtaVersion,
             m_settings.bootloaderKeepsBatteryRange),
      m_mode(m_settings.startMode),
      m_appPosition(m_settings.appPosition) {
    // Only devices with key block access get a key block, and only devices with a challenge key
    // get a challenge, seeded from their address so that its sequence repeats.
    if (m_settings.keyAccess == Settings::KeyAccess::KeyBlock) {
        m_keyBlock.emplace(m_settings.keyBlockVersion, m_settings.keyLayout, m_settings.identity);
    }
    if (m_settings.challengeKey) {
        m_challenge.emplace(*m_settings.challengeKey, Seed(m_settings.identity.address));
    }
}

std::vector<ServiceLayout> BootloaderDevice::Services() const {
    auto services = m_gatt.Services(InBootloader());
    // After a faulty update under the NoApplicationService fault, the application leaves out its
    // application service; services are matched by UUID kind and 128-bit value.
    if (!InBootloader() && m_imageFaulty &&
        m_settings.faults.afterUpdate == BootloaderFaults::AfterUpdate::NoApplicationService) {
        const BleUuid application = Profile::Uuid(Profile::kApplicationService);
        std::erase_if(services, [&](const ServiceLayout& service) {
            return service.uuid.kind == application.kind &&
                   service.uuid.value128 == application.value128;
        });
    }
    return services;
}

// A challenge answer and a requested value hold for one connection only.
void BootloaderDevice::OnDisconnected() {
    // An open transfer ends as "disconnected", without an image check.
    if (m_transfer.IsOpen()) Finish("disconnected", std::nullopt);
    m_challengePassed = false;
    m_requested.reset();
}

AttResult BootloaderDevice::OnRead(const CharRef& ch) {
    const Char which = BootloaderGatt::Identify(ch.characteristic);
    // A characteristic that the current mode does not offer answers as an invalid handle.
    if (!m_gatt.Offers(which, InBootloader())) return Answer(kStatusInvalidHandle);
    Step step;
    switch (which) {
        case Char::BatteryLevel:
            step = Step::ReadBattery;
            break;
        case Char::Version:
            step = Step::ReadVersion;
            break;
        case Char::CurrentApp:
            step = Step::ReadAppPosition;
            break;
        case Char::DataTransfer:
            if (!InBootloader()) return Answer(kStatusReadNotPermitted);
            // A pending identity request takes the read ahead of a challenge; with neither
            // pending, the read succeeds and is empty.
            if (m_requested) {
                step = Step::ReadIdentity;
            } else if (ChallengeOpen()) {
                step = Step::ReadChallenge;
            } else {
                return Answer(ATT_SUCCESS);  // nothing requested: an empty value
            }
            break;
        default:
            return Answer(kStatusReadNotPermitted);
    }
    // A fault on the read answers before ReadValue runs, so no challenge is issued for that read.
    if (auto interrupted = Interrupt(step, 0)) return *interrupted;
    return Answer(ATT_SUCCESS, ReadValue(step));
}

std::vector<uint8_t> BootloaderDevice::ReadValue(Step step) {
    switch (step) {
        case Step::ReadBattery:
            return Shaped(Value::BatteryLevel, {m_settings.batteryLevel});
        case Step::ReadVersion:
            return Shaped(Value::Version, {InBootloader() ? m_settings.bootloaderOtaVersion
                                                          : m_settings.otaVersion});
        case Step::ReadAppPosition:
            return Shaped(Value::AppPosition, {m_appPosition});
        case Step::ReadIdentity:
            return Shaped(*m_requested, IdentityValue(*m_requested));
        case Step::ReadChallenge: {
            // Every challenge read issues a fresh challenge and so replaces any unanswered one.
            const auto challenge = m_challenge->Issue();
            return Shaped(Value::Challenge, {challenge.begin(), challenge.end()});
        }
        default:
            return {};
    }
}

AttResult BootloaderDevice::OnWrite(const CharRef& ch, const std::vector<uint8_t>& value) {
    Step step;
    uint16_t refusal = ATT_SUCCESS;
    const Char which = BootloaderGatt::Identify(ch.characteristic);
    if (!m_gatt.Offers(which, InBootloader())) return Answer(kStatusInvalidHandle);
    if (!WriteStep(which, value, step, refusal)) return Answer(refusal);
    // The offset is the number of bytes received before this write, and the faults compare against
    // it.
    const uint32_t offset = m_transfer.Received();
    if (auto interrupted = Interrupt(step, offset)) return *interrupted;
    if (const auto refused = Refusal(step, offset)) {
        // A refused chunk closes the transfer with the refusal's outcome. A refused Complete still
        // checks the image and concludes, which notifies a failed verdict, or the transferStatus
        // fault's replacement, and skips the restart.
        if (step == Step::Data) Finish(OutcomeOf(*refused), std::nullopt);
        if (step == Step::Complete && m_transfer.IsOpen()) Conclude(*refused, CheckImage());
        return Answer(*refused);
    }
    return Answer(Act(step, value));
}

bool BootloaderDevice::WriteStep(Char which, const std::vector<uint8_t>& value, Step& step,
                                 uint16_t& refusal) const {
    // The invalid length status is preset so that each size check can simply return false.
    refusal = kStatusInvalidLength;
    switch (which) {
        case Char::CurrentApp:
            step = Step::SetAppPosition;
            return value.size() == 1;
        case Char::KeyRequest: {
            if (value.size() != 1) return false;
            const std::pair<uint8_t, Step> requests[] = {
                {kRequestOtaMode, Step::OtaMode},
                {kRequestAddress, Step::RequestAddress},
                {kRequestCrystalTrim, Step::RequestCrystalTrim},
                {kRequestIdentityRoot, Step::RequestIdentityRoot},
                {kRequestEncryptionRoot, Step::RequestEncryptionRoot},
            };
            for (const auto& [request, requested] : requests) {
                if (value[0] == request) {
                    step = requested;
                    return true;
                }
            }
            refusal = kStatusValueNotAllowed;
            return false;
        }
        case Char::KeyBlockRequest:
            step = Step::KeyBlockRequest;
            return value.size() == 4;
        case Char::DataTransfer:
            // In the application, the data transfer characteristic cannot be written.
            if (!InBootloader()) break;
            // While no transfer is open, any write here, of any length, is taken as a challenge
            // answer.
            if (!m_transfer.IsOpen()) {
                step = Step::ChallengeAnswer;
                return true;
            }
            step = Step::Data;
            return !value.empty() && value.size() <= kMaxChunk;
        case Char::TransferControl:
            if (value.size() != 1) return false;
            // Any byte other than kCommandStart maps to Complete, but only kCommandComplete is
            // accepted; other bytes are refused as not allowed.
            step = value[0] == kCommandStart ? Step::Start : Step::Complete;
            refusal = kStatusValueNotAllowed;
            return value[0] == kCommandStart || value[0] == kCommandComplete;
        default:
            break;
    }
    refusal = kStatusWriteNotPermitted;
    return false;
}

std::optional<AttResult> BootloaderDevice::Interrupt(Step step, uint32_t offset) {
    const BootloaderFaults& faults = m_settings.faults;
    const bool drop = Matches(faults.dropLink, step, offset);
    if (!drop && !Matches(faults.noAnswer, step, offset)) return std::nullopt;
    // The disconnect is scheduled at 0 ms instead of made now, so it happens after this write has
    // been handled. Either fault leaves the write unanswered and unexecuted.
    if (drop) Port().After(0, [this] { Port().Disconnect(kLinkLossReason); });
    AttResult silent;
    silent.noResponse = true;
    return silent;
}

std::optional<uint16_t> BootloaderDevice::Refusal(Step step, uint32_t offset) const {
    const BootloaderFaults& faults = m_settings.faults;
    // A refuseWrite fault takes precedence over the battery-low fault.
    if (faults.refuseWrite && Matches(faults.refuseWrite->match, step, offset)) {
        return faults.refuseWrite->status;
    }
    const bool batteryLow =
        (step == Step::Data && faults.batteryLow == BootloaderFaults::BatteryLow::Data) ||
        (step == Step::Complete && faults.batteryLow == BootloaderFaults::BatteryLow::Complete);
    if (batteryLow) return kStatusBatteryLow;
    return std::nullopt;
}

uint16_t BootloaderDevice::Act(Step step, const std::vector<uint8_t>& value) {
    switch (step) {
        case Step::SetAppPosition:
            // In the bootloader, 1 or 2 is stored, and it becomes the application position only on
            // the next restart into the application.
            if (InBootloader() && (value[0] == 1 || value[0] == 2)) {
                m_nextAppPosition = value[0];
                return ATT_SUCCESS;
            }
            // The application takes only 0: boot the bootloader. A device without the OTA
            // mode command (key block access) restarts on it at once.
            if (InBootloader() || value[0] != 0) return kStatusValueNotAllowed;
            // Without a key block, the write succeeds but the device stays in the application.
            if (m_keyBlock) ScheduleRestart(Settings::Mode::Bootloader);
            return ATT_SUCCESS;
        case Step::OtaMode:
            if (!InBootloader()) ScheduleRestart(Settings::Mode::Bootloader);
            return ATT_SUCCESS;
        case Step::KeyBlockRequest:
            return RequestFromKeyBlock(value);
        case Step::ChallengeAnswer:
            if (!m_challenge || !m_challenge->Outstanding()) return kStatusWriteNotPermitted;
            // A wrong answer uses up the challenge, so the peer must read a new one.
            m_challengePassed = m_challenge->Verify(value);
            if (!m_challengePassed) return kStatusChallengeWrong;
            return ATT_SUCCESS;
        case Step::Start:
            // Devices without a challenge key can start at once; the others need a challenge
            // passed on this connection.
            if (ChallengeOpen()) return kStatusNotAuthorised;
            m_transfer.Begin();
            // Each Start re-arms the one-time transferStatus fault.
            m_statusNotified = false;
            return ATT_SUCCESS;
        case Step::Data:
            return TakeData(value, m_transfer.Received());
        case Step::Complete:
            return m_transfer.IsOpen() ? Complete() : kStatusWriteNotPermitted;
        default:
            return RequestIdentity(step);
    }
}

uint16_t BootloaderDevice::RequestIdentity(Step step) {
    const Value value = step == Step::RequestAddress        ? Value::Address
                        : step == Step::RequestCrystalTrim  ? Value::CrystalTrim
                        : step == Step::RequestIdentityRoot ? Value::IdentityRoot
                                                            : Value::EncryptionRoot;
    if (InBootloader()) {
        m_requested = value;  // the next read of the data transfer characteristic gives it
    } else {
        Port().Notify(Ref(Profile::kApplicationService, Profile::kDataTransfer),
                      Shaped(value, IdentityValue(value)));
    }
    return ATT_SUCCESS;
}

uint16_t BootloaderDevice::RequestFromKeyBlock(const std::vector<uint8_t>& request) {
    // Offset in words, then the number of bytes wanted, each least significant byte first.
    ByteReader fields(request);
    // For example, the bytes 04 00 10 00 ask for 16 bytes starting at word offset 4.
    const uint16_t offset = fields.Le16();
    const uint16_t count = fields.Le16();
    auto bytes = m_keyBlock->Read(offset, count);
    // A range the key block cannot give answers as an invalid offset.
    if (!bytes) return kStatusInvalidOffset;
    // When a known value starts at that offset, the wrongLength fault can reshape it.
    if (const auto value = m_keyBlock->ValueAt(offset)) bytes = Shaped(*value, *bytes);
    Port().Notify(Ref(Profile::kApplicationService, Profile::kDataTransfer), *bytes);
    return ATT_SUCCESS;
}

uint16_t BootloaderDevice::TakeData(const std::vector<uint8_t>& chunk, uint32_t offset) {
    m_transfer.Add(chunk);
    const auto& fault = m_settings.faults.transferStatus;
    // A transferStatus fault with an offset sends its status once per transfer, on the first chunk
    // that starts at or past that offset.
    if (fault && fault->offset && !m_statusNotified && offset >= *fault->offset) {
        m_statusNotified = true;
        NotifyTransferStatus(fault->status);
    }
    return ATT_SUCCESS;
}

std::optional<BootloaderImageCheck::Result> BootloaderDevice::CheckImage() const {
    // Without expectsEeprom no check runs, and Complete then counts the image as good.
    if (!m_settings.expectsEeprom) return std::nullopt;
    return BootloaderImageCheck::Check(m_transfer.Bytes(), m_settings.identity);
}

uint16_t BootloaderDevice::Complete() {
    const auto check = CheckImage();
    const bool good = !check || (check->checksumsValid && check->identityPreserved);
    const uint16_t status = good ? uint16_t{ATT_SUCCESS} : kStatusImageCorrupted;
    Conclude(status, check);
    return status;
}

void BootloaderDevice::Conclude(uint16_t status,
                                const std::optional<BootloaderImageCheck::Result>& check) {
    const auto& fault = m_settings.faults.transferStatus;
    // A transferStatus fault without an offset replaces the final verdict notification; one with
    // an offset acts in TakeData instead.
    const bool replaced = fault && !fault->offset;
    const uint8_t verdict = status == ATT_SUCCESS ? kTransferComplete : kTransferFailed;
    NotifyTransferStatus(replaced ? fault->status : verdict);
    Finish(OutcomeOf(status), check);
    // A failed transfer stops here, with no restart.
    if (status != ATT_SUCCESS) return;
    const auto after = m_settings.faults.afterUpdate;
    // Any afterUpdate setting other than Runs marks the new image as faulty; only the Bootloader
    // setting restarts back into the bootloader.
    m_imageFaulty = after != BootloaderFaults::AfterUpdate::Runs;
    ScheduleRestart(after == BootloaderFaults::AfterUpdate::Bootloader
                        ? Settings::Mode::Bootloader
                        : Settings::Mode::Application);
}

void BootloaderDevice::Finish(const std::string& outcome,
                              const std::optional<BootloaderImageCheck::Result>& check) {
    // The count of completed transfers goes into each report.
    if (outcome == "complete") ++m_completedTransfers;
    const std::string report = m_transfer.Finish(outcome, check, m_completedTransfers);
    Port().DumpTransfer(m_transfer.Bytes(), report);
}

void BootloaderDevice::ScheduleRestart(Settings::Mode into) {
    // The noRestart fault suppresses restarts, and while one restart is pending, further requests
    // are dropped.
    if (m_settings.faults.noRestart || m_restartPending) return;
    m_restartPending = true;
    // The restart fires after kRestartDelayMs plus the slowMs fault's delay.
    Port().After(kRestartDelayMs + m_settings.faults.slowMs, [this, into] {
        m_restartPending = false;
        m_mode = into;
        // The position written in the bootloader applies only when entering the application; it is
        // discarded either way.
        if (into == Settings::Mode::Application && m_nextAppPosition) {
            m_appPosition = *m_nextAppPosition;
        }
        m_nextAppPosition.reset();
        if (into == Settings::Mode::Application && m_imageFaulty) RunFaultyImage();
        // Marks the database as changed so that the next Service Changed subscription is told
        // about it.
        m_databaseChanged = true;
        Port().Restart(kRestartDowntimeMs, !m_settings.faults.noReconnect);
    });
}

void BootloaderDevice::RunFaultyImage() {
    if (m_settings.faults.afterUpdate != BootloaderFaults::AfterUpdate::ChangedCrystalTrim) return;
    // The image it runs lost the device's own trim: it tells another one from now on.
    m_settings.identity.crystalTrim ^= 0x01;
    if (m_keyBlock) {
        m_keyBlock.emplace(m_settings.keyBlockVersion, m_settings.keyLayout, m_settings.identity);
    }
}

void BootloaderDevice::OnConfigured(const CharRef& ch, uint16_t value) {
    // A peer that asks for Service Changed indications after a restart learns that the
    // database changed: the whole handle range.
    if (BootloaderGatt::Identify(ch.characteristic) == Char::ServiceChanged && value == 2 &&
        m_databaseChanged) {
        // A CCCD value of 2 enables indications. The payload 01 00 FF FF is the range 0x0001 to
        // 0xFFFF, little-endian, and clearing the flag limits it to once per restart.
        m_databaseChanged = false;
        Port().Notify(ch, {0x01, 0x00, 0xFF, 0xFF});
    }
}

std::vector<uint8_t> BootloaderDevice::IdentityValue(Value value) const {
    const BootloaderIdentity& identity = m_settings.identity;
    switch (value) {
        case Value::Address:
            return {identity.address.begin(), identity.address.end()};
        case Value::CrystalTrim:
            // Two bytes: the trim, then a zero high byte.
            return {identity.crystalTrim, 0};  // one 16-bit word
        case Value::IdentityRoot:
            return WordBytes(identity.identityRoot);
        default:
            return WordBytes(identity.encryptionRoot);
    }
}

std::vector<uint8_t> BootloaderDevice::Shaped(Value value, std::vector<uint8_t> bytes) const {
    const auto& fault = m_settings.faults.wrongLength;
    // The wrongLength fault cuts the value or pads it with zeros to the fault's length; a length
    // of 4 turns a 6-byte address into 4 bytes.
    if (fault && fault->value == value) bytes.resize(fault->length, 0);
    return bytes;
}

bool BootloaderDevice::ChallengeOpen() const {
    // True only on a device with a challenge key that has not passed the challenge on this
    // connection.
    return m_challenge.has_value() && !m_challengePassed;
}

AttResult BootloaderDevice::Answer(uint16_t status, std::vector<uint8_t> value) const {
    AttResult result;
    result.status = status;
    result.value = std::move(value);
    // The slowMs fault delays every answer, refusals included.
    result.extraDelayMs = m_settings.faults.slowMs;
    return result;
}

void BootloaderDevice::NotifyTransferStatus(uint8_t status) {
    // The status goes out on the transfer control characteristic of the bootloader service.
    Port().Notify(Ref(Profile::kBootloaderService, Profile::kTransferControl), {status});
}

}  // namespace mirelo::sim

/*
 * Turns a bootloader device's fleet-file entry into BootloaderSettings. Parse first fills the
 * identity from the device's address, then runs a chain of readers joined by &&. The first reader
 * that fails stops the chain, and its message lands in `error` through FleetFields; fields read
 * before it are already written into `settings`. Tables map the JSON spellings to the
 * enumerations. The key layout reader depends on `keyAccess` and `keyBlockVersion`, so it must
 * stay after both in the chain. Faults come from a nested object, each kind read by ReadMatch or a
 * small lambda.
 */
#include "sim/BootloaderSettingsParser.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/BleAddress.h"
#include "core/ByteReader.h"
#include "core/ByteWriter.h"
#include "core/HexText.h"
#include "sim/FleetFields.h"

namespace mirelo::sim {

namespace {

using nlohmann::json;

// JSON spellings of the steps a fault can match, used by ReadMatch for `refuseWrite`, `dropLink`
// and `noAnswer`.
constexpr std::pair<const char*, BootloaderStep> kSteps[] = {
    {"readBattery", BootloaderStep::ReadBattery},
    {"readVersion", BootloaderStep::ReadVersion},
    {"readAppPosition", BootloaderStep::ReadAppPosition},
    {"readChallenge", BootloaderStep::ReadChallenge},
    {"readIdentity", BootloaderStep::ReadIdentity},
    {"setAppPosition", BootloaderStep::SetAppPosition},
    {"otaMode", BootloaderStep::OtaMode},
    {"requestAddress", BootloaderStep::RequestAddress},
    {"requestCrystalTrim", BootloaderStep::RequestCrystalTrim},
    {"requestIdentityRoot", BootloaderStep::RequestIdentityRoot},
    {"requestEncryptionRoot", BootloaderStep::RequestEncryptionRoot},
    {"keyBlockRequest", BootloaderStep::KeyBlockRequest},
    {"challengeAnswer", BootloaderStep::ChallengeAnswer},
    {"start", BootloaderStep::Start},
    {"data", BootloaderStep::Data},
    {"complete", BootloaderStep::Complete},
};
// The steps from here on in the enumeration are writes.
constexpr BootloaderStep kFirstWriteStep = BootloaderStep::SetAppPosition;

// Spellings for the `value` of a `wrongLength` fault.
constexpr std::pair<const char*, BootloaderValue> kValues[] = {
    {"address", BootloaderValue::Address},
    {"crystalTrim", BootloaderValue::CrystalTrim},
    {"identityRoot", BootloaderValue::IdentityRoot},
    {"encryptionRoot", BootloaderValue::EncryptionRoot},
    {"keyBlockVersion", BootloaderValue::KeyBlockVersion},
    {"challenge", BootloaderValue::Challenge},
    {"version", BootloaderValue::Version},
    {"appPosition", BootloaderValue::AppPosition},
    {"batteryLevel", BootloaderValue::BatteryLevel},
};

// Runs has no spelling, so `afterUpdate` can only name one of these three faults; leaving it out
// keeps the default Runs.
constexpr std::pair<const char*, BootloaderFaults::AfterUpdate> kAfterUpdate[] = {
    {"bootloader", BootloaderFaults::AfterUpdate::Bootloader},
    {"noApplicationService", BootloaderFaults::AfterUpdate::NoApplicationService},
    {"changedCrystalTrim", BootloaderFaults::AfterUpdate::ChangedCrystalTrim},
};

// The spellings here are lower-case "request" and "keyblock", unlike the camel-case step names.
constexpr std::pair<const char*, BootloaderSettings::KeyAccess> kKeyAccess[] = {
    {"request", BootloaderSettings::KeyAccess::Request},
    {"keyblock", BootloaderSettings::KeyAccess::KeyBlock},
};

constexpr std::pair<const char*, BootloaderSettings::Mode> kModes[] = {
    {"application", BootloaderSettings::Mode::Application},
    {"bootloader", BootloaderSettings::Mode::Bootloader},
};

// None has no spelling; leaving `batteryLow` out keeps it.
constexpr std::pair<const char*, BootloaderFaults::BatteryLow> kBatteryLow[] = {
    {"data", BootloaderFaults::BatteryLow::Data},
    {"complete", BootloaderFaults::BatteryLow::Complete},
};

// `digits` hex digits, two per byte; nothing when the text is anything else.
std::optional<std::vector<uint8_t>> HexBytes(std::string_view text, size_t digits) {
    // The length is checked before any digit is read, so the loop's text[i + 1] stays in range
    // whenever `digits` is even. Every caller here passes 32.
    if (text.size() != digits) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits; i += 2) {
        const int high = HexDigitValue(text[i]);
        const int low = HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example "a5" gives high 10 and low 5, so 10 << 4 | 5 = 165 (0xA5).
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

// A number, null or other non-string gives nothing instead of reaching get_ref, which would throw
// on a non-string.
std::optional<std::vector<uint8_t>> JsonHexBytes(const json& value, size_t digits) {
    if (!value.is_string()) return std::nullopt;
    return HexBytes(value.get_ref<const std::string&>(), digits);
}

bool ReadRoot(const FleetFields& fields, const char* key, std::array<uint16_t, 8>& root) {
    const json* value = fields.Find(key);
    // A missing key keeps the root that DefaultIdentity derived from the address.
    if (value == nullptr) return true;
    const auto bytes = JsonHexBytes(*value, 32);
    if (!bytes) return fields.Fail(key, "expected 32 hex digits, word 0 first");
    // 32 digits make 16 bytes, exactly eight Be16 reads. The first four digits become word 0, the
    // next four word 1, and so on.
    ByteReader words(*bytes);
    for (uint16_t& word : root) word = words.Be16();
    return true;
}

bool ReadAddress(const FleetFields& fields, std::array<uint8_t, 6>& address) {
    const json* value = fields.Find("address");
    // Absent, the address stays the one DefaultIdentity took from the device's own address.
    if (value == nullptr) return true;
    // "11:22:33:44:55:66", most significant byte first.
    const auto bytes = value->is_string()
                           ? ParseRawAddressText(value->get_ref<const std::string&>())
                           : std::nullopt;
    if (!bytes) return fields.Fail("address", "expected an address like 11:22:33:44:55:66");
    address = *bytes;
    return true;
}

bool ReadIdentity(const FleetFields& entry, BootloaderIdentity& identity) {
    std::optional<FleetFields> fields;
    // Object fails only on a malformed `identity`; when the key is absent `fields` stays empty and
    // the derived identity is kept whole.
    if (!entry.Object("identity", fields)) return false;
    if (!fields) return true;
    // Each of the four values is optional on its own, so an entry can override just the crystal
    // trim and keep the derived roots.
    return fields->OnlyKnown({"address", "crystalTrim", "identityRoot", "encryptionRoot"}) &&
           ReadAddress(*fields, identity.address) &&
           fields->Number("crystalTrim", identity.crystalTrim) &&
           ReadRoot(*fields, "identityRoot", identity.identityRoot) &&
           ReadRoot(*fields, "encryptionRoot", identity.encryptionRoot);
}

bool ReadChallengeKey(const FleetFields& entry, std::optional<std::array<uint8_t, 16>>& key) {
    const json* value = entry.Find("challengeKey");
    // Absence and null both leave `key` as it was; Parse never sets it beforehand, so it stays
    // empty.
    if (value == nullptr || value->is_null()) return true;
    const auto bytes = JsonHexBytes(*value, 32);
    if (!bytes) return entry.Fail("challengeKey", "expected 32 hex digits or null");
    // The 16 parsed bytes fill the 16-byte array exactly.
    key.emplace();
    std::copy(bytes->begin(), bytes->end(), key->begin());
    return true;
}

bool ReadKeyLayout(const FleetFields& entry, BootloaderSettings& settings) {
    // Devices with request access never read `keyDatabase`, so for them the field is not even
    // type-checked.
    if (settings.keyAccess != BootloaderSettings::KeyAccess::KeyBlock) return true;
    std::filesystem::path path = SimKeyDatabase::Locate();
    if (const json* value = entry.Find("keyDatabase")) {
        if (!value->is_string()) return entry.Fail("keyDatabase", "expected a file path");
        // An explicit path replaces whatever Locate found.
        path = value->get<std::string>();
    }
    // Without a database anywhere the key block holds only its version, so the fleet still
    // loads; the tool, which needs the same file, cannot read the keys either.
    if (path.empty()) return true;
    SimKeyDatabase database;
    std::string why;
    // The database's own message is reported under `keyDatabase`.
    if (!database.Load(path, why)) return entry.Fail("keyDatabase", why);
    const auto* keys = database.Keys(settings.keyBlockVersion);
    // With keyBlockVersion 3 and a file that lacks it, the error reads "version 3 is not in
    // <path>".
    if (keys == nullptr) {
        return entry.Fail("keyBlockVersion", "version " + std::to_string(settings.keyBlockVersion) +
                                                 " is not in " + path.string());
    }
    settings.keyLayout = *keys;
    return true;
}

bool ReadMatch(const FleetFields& fault, BootloaderStepMatch& match) {
    // `offset` is parsed for any step; only afterwards is its presence checked against the step.
    if (!fault.Require("step") || !fault.Choice("step", kSteps, match.step) ||
        !fault.Number("offset", match.offset)) {
        return false;
    }
    // For example {"step": "data", "offset": 512} matches data writes from byte 512 on, while
    // {"step": "start", "offset": 0} is refused.
    if (fault.Has("offset") && match.step != BootloaderStep::Data) {
        return fault.Fail("offset", "only the step \"data\" has an offset");
    }
    return true;
}

bool ReadFaults(const FleetFields& entry, BootloaderFaults& faults) {
    std::optional<FleetFields> fields;
    if (!entry.Object("faults", fields)) return false;
    if (!fields) return true;
    const auto refuse = [](const FleetFields& fault, BootloaderFaults::RefuseWrite& value) {
        if (!ReadMatch(fault, value.match)) return false;
        // This test relies on the enumeration's order: every step declared from SetAppPosition on
        // counts as a write, so "readVersion" is refused here but "data" is accepted.
        if (value.match.step < kFirstWriteStep) return fault.Fail("step", "not a write");
        return fault.Require("status") && fault.Number("status", value.status, 1);
    };
    const auto wrongLength = [](const FleetFields& fault, BootloaderFaults::WrongLength& value) {
        return fault.Require("value") && fault.Require("length") &&
               fault.Choice("value", kValues, value.value) && fault.Number("length", value.length);
    };
    const auto transferStatus = [](const FleetFields& fault,
                                   BootloaderFaults::TransferStatus& value) {
        // The offset goes into a local first because Has decides whether the optional gets one.
        // With an offset the status is notified mid-transfer once that many bytes have arrived;
        // without one it replaces the status after the complete command.
        uint32_t offset = 0;
        if (!fault.Require("status") || !fault.Number("status", value.status) ||
            !fault.Number("offset", offset)) {
            return false;
        }
        if (fault.Has("offset")) value.offset = offset;
        return true;
    };
    // OnlyKnown rejects misspelled fault names. Each Object call also limits the keys its nested
    // object may hold. `slowMs` is capped at 600000 ms.
    return fields->OnlyKnown({"batteryLow", "refuseWrite", "wrongLength", "dropLink", "noAnswer",
                              "noRestart", "noReconnect", "slowMs", "transferStatus",
                              "afterUpdate"}) &&
           fields->Choice("batteryLow", kBatteryLow, faults.batteryLow) &&
           fields->Object("refuseWrite", {"step", "status", "offset"}, faults.refuseWrite,
                          refuse) &&
           fields->Object("wrongLength", {"value", "length"}, faults.wrongLength, wrongLength) &&
           fields->Object("dropLink", {"step", "offset"}, faults.dropLink, ReadMatch) &&
           fields->Object("noAnswer", {"step", "offset"}, faults.noAnswer, ReadMatch) &&
           fields->Flag("noRestart", faults.noRestart) &&
           fields->Flag("noReconnect", faults.noReconnect) &&
           fields->Number("slowMs", faults.slowMs, 0, 600000) &&
           fields->Object("transferStatus", {"status", "offset"}, faults.transferStatus,
                          transferStatus) &&
           fields->Choice("afterUpdate", kAfterUpdate, faults.afterUpdate);
}

// Advances `state` and returns a mixed 64-bit value. The same start state always yields the same
// sequence, which makes DefaultIdentity repeatable for an address.
uint64_t SplitMix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

BootloaderIdentity BootloaderSettingsParser::DefaultIdentity(const BleAddress& address) {
    BootloaderIdentity identity;
    ByteWriter raw;
    // Lays out the address least significant byte first: three bytes of lap, then uap, then two of
    // nap, six in all. For lap 0x00A5A5, uap 0x5B and nap 0x0002 that gives A5 A5 00 5B 02 00.
    raw.Le(address.lap, 3).U8(address.uap).Le16(address.nap);
    std::copy_n(raw.Bytes().begin(), identity.address.size(), identity.address.begin());
    uint64_t state = 0;
    // The six bytes become the seed with the first byte most significant; the example gives state
    // 0xA5A5005B0200.
    for (const uint8_t byte : identity.address) state = state << 8 | byte;
    // The draws run in a fixed order: one for the trim (its low byte), then eight for the identity
    // root and eight for the encryption root (low 16 bits each).
    identity.crystalTrim = static_cast<uint8_t>(SplitMix(state));
    for (auto* root : {&identity.identityRoot, &identity.encryptionRoot}) {
        for (auto& word : *root) word = static_cast<uint16_t>(SplitMix(state));
    }
    return identity;
}

bool BootloaderSettingsParser::Parse(const nlohmann::json& entry, const BleAddress& address,
                                     BootloaderSettings& settings, std::string& error) {
    // A non-object entry is rejected before FleetFields sees it.
    if (!entry.is_object()) {
        error = "expected an object";
        return false;
    }
    // The derived identity goes in first so that `identity` keys in the entry override it value by
    // value. Other fields keep whatever `settings` held on entry.
    settings.identity = DefaultIdentity(address);
    const FleetFields fields(entry, "", error);
    // ReadKeyLayout must follow the `keyAccess` and `keyBlockVersion` reads, because it uses both
    // values.
    return fields.OnlyKnownDeviceFields(
               {"identity", "keyAccess", "keyBlockVersion", "keyDatabase", "startMode",
                "otaVersion", "bootloaderOtaVersion", "appPosition", "batteryLevel", "challengeKey",
                "expectsEeprom", "bootloaderKeepsBatteryRange", "faults"}) &&
           ReadIdentity(fields, settings.identity) &&
           fields.Choice("keyAccess", kKeyAccess, settings.keyAccess) &&
           fields.Number("keyBlockVersion", settings.keyBlockVersion) &&
           ReadKeyLayout(fields, settings) &&
           fields.Choice("startMode", kModes, settings.startMode) &&
           fields.Number("otaVersion", settings.otaVersion) &&
           fields.Number("bootloaderOtaVersion", settings.bootloaderOtaVersion) &&
           fields.Number("appPosition", settings.appPosition) &&
           fields.Number("batteryLevel", settings.batteryLevel, 0, 100) &&
           ReadChallengeKey(fields, settings.challengeKey) &&
           fields.Flag("expectsEeprom", settings.expectsEeprom) &&
           fields.Flag("bootloaderKeepsBatteryRange", settings.bootloaderKeepsBatteryRange) &&
           ReadFaults(fields, settings.faults);
}

}  // namespace mirelo::sim

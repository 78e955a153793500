#include "sim/BootloaderSettingsParser.h"

#include <limits>
#include <span>
#include <utility>

#include "core/BleAddress.h"
#include "core/HexText.h"
#include "sim/FleetFields.h"

namespace mirelo::sim {

namespace {

using nlohmann::json;

template <typename E>
using NameTable = std::span<const std::pair<const char*, E>>;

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

constexpr std::pair<const char*, BootloaderFaults::AfterUpdate> kAfterUpdate[] = {
    {"bootloader", BootloaderFaults::AfterUpdate::Bootloader},
    {"noApplicationService", BootloaderFaults::AfterUpdate::NoApplicationService},
    {"changedCrystalTrim", BootloaderFaults::AfterUpdate::ChangedCrystalTrim},
};

constexpr std::pair<const char*, BootloaderSettings::KeyAccess> kKeyAccess[] = {
    {"request", BootloaderSettings::KeyAccess::Request},
    {"keyblock", BootloaderSettings::KeyAccess::KeyBlock},
};

constexpr std::pair<const char*, BootloaderSettings::Mode> kModes[] = {
    {"application", BootloaderSettings::Mode::Application},
    {"bootloader", BootloaderSettings::Mode::Bootloader},
};

constexpr std::pair<const char*, BootloaderFaults::BatteryLow> kBatteryLow[] = {
    {"data", BootloaderFaults::BatteryLow::Data},
    {"complete", BootloaderFaults::BatteryLow::Complete},
};

// Reads the fields of one JSON object; every error names the field with its path.
class Fields {
public:
    Fields(const json& object, std::string prefix, std::string& error)
        : m_object(object), m_prefix(std::move(prefix)), m_error(error) {}

    const json* Find(const char* key) const {
        const auto found = m_object.find(key);
        return found == m_object.end() ? nullptr : &*found;
    }
    std::string Name(const char* key) const { return m_prefix + key; }

    bool Fail(const char* key, const std::string& what) const {
        m_error = Name(key) + ": " + what;
        return false;
    }

    // An optional unsigned number up to `max`.
    template <typename T>
    bool Number(const char* key, T& out, uint64_t max = std::numeric_limits<T>::max()) const {
        const json* value = Find(key);
        if (value == nullptr) return true;
        if (!value->is_number_integer() || value->get<int64_t>() < 0 ||
            value->get<uint64_t>() > max) {
            return Fail(key, "expected a number 0 to " + std::to_string(max));
        }
        out = static_cast<T>(value->get<uint64_t>());
        return true;
    }

    bool Bool(const char* key, bool& out) const {
        const json* value = Find(key);
        if (value == nullptr) return true;
        if (!value->is_boolean()) return Fail(key, "expected true or false");
        out = value->get<bool>();
        return true;
    }

    // An optional name from `table`.
    template <typename E>
    bool Choice(const char* key, NameTable<E> table, E& out) const {
        const json* value = Find(key);
        if (value == nullptr) return true;
        if (value->is_string()) {
            for (const auto& [name, item] : table) {
                if (*value == name) {
                    out = item;
                    return true;
                }
            }
        }
        std::string names;
        for (const auto& entry : table)
            names += std::string(names.empty() ? "" : ", ") + entry.first;
        return Fail(key, "expected one of " + names);
    }

    // The object under `key`: false (an error) when present but not an object.
    bool Object(const char* key, const json*& out) const {
        out = Find(key);
        if (out != nullptr && !out->is_object()) return Fail(key, "expected an object");
        return true;
    }

    // Fails on the first field that is not one of `known`.
    bool OnlyKnown(std::initializer_list<const char*> known) const {
        return FleetFields(m_object, m_prefix, m_error).OnlyKnown(known);
    }

    std::string& Error() const { return m_error; }

private:
    const json& m_object;
    std::string m_prefix;
    std::string& m_error;
};

// `digits` hex digits, two per byte; nothing when the text is anything else.
std::optional<std::vector<uint8_t>> HexBytes(std::string_view text, size_t digits) {
    if (text.size() != digits) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits; i += 2) {
        const int high = HexDigitValue(text[i]);
        const int low = HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::optional<std::vector<uint8_t>> JsonHexBytes(const json& value, size_t digits) {
    if (!value.is_string()) return std::nullopt;
    return HexBytes(value.get_ref<const std::string&>(), digits);
}

bool ReadRoot(const Fields& fields, const char* key, std::array<uint16_t, 8>& root) {
    const json* value = fields.Find(key);
    if (value == nullptr) return true;
    const auto bytes = JsonHexBytes(*value, 32);
    if (!bytes) return fields.Fail(key, "expected 32 hex digits, word 0 first");
    for (size_t i = 0; i < root.size(); ++i) {
        root[i] = static_cast<uint16_t>((*bytes)[2 * i] << 8 | (*bytes)[2 * i + 1]);
    }
    return true;
}

bool ReadAddress(const Fields& fields, std::array<uint8_t, 6>& address) {
    const json* value = fields.Find("address");
    if (value == nullptr) return true;
    // "11:22:33:44:55:66", most significant byte first.
    const auto bytes = value->is_string()
                           ? ParseRawAddressText(value->get_ref<const std::string&>())
                           : std::nullopt;
    if (!bytes) return fields.Fail("address", "expected an address like 11:22:33:44:55:66");
    address = *bytes;
    return true;
}

bool ReadIdentity(const Fields& entry, BootloaderIdentity& identity) {
    const json* object = nullptr;
    if (!entry.Object("identity", object)) return false;
    if (object == nullptr) return true;
    const Fields fields(*object, "identity.", entry.Error());
    return fields.OnlyKnown({"address", "crystalTrim", "identityRoot", "encryptionRoot"}) &&
           ReadAddress(fields, identity.address) &&
           fields.Number("crystalTrim", identity.crystalTrim) &&
           ReadRoot(fields, "identityRoot", identity.identityRoot) &&
           ReadRoot(fields, "encryptionRoot", identity.encryptionRoot);
}

bool ReadChallengeKey(const Fields& entry, std::optional<std::array<uint8_t, 16>>& key) {
    const json* value = entry.Find("challengeKey");
    if (value == nullptr || value->is_null()) return true;
    const auto bytes = JsonHexBytes(*value, 32);
    if (!bytes) return entry.Fail("challengeKey", "expected 32 hex digits or null");
    key.emplace();
    std::copy(bytes->begin(), bytes->end(), key->begin());
    return true;
}

bool ReadKeyLayout(const Fields& entry, BootloaderSettings& settings) {
    if (settings.keyAccess != BootloaderSettings::KeyAccess::KeyBlock) return true;
    std::filesystem::path path = SimKeyDatabase::Locate();
    if (const json* value = entry.Find("keyDatabase")) {
        if (!value->is_string()) return entry.Fail("keyDatabase", "expected a file path");
        path = value->get<std::string>();
    }
    // Without a database anywhere the key block holds only its version, so the fleet still
    // loads; the tool, which needs the same file, cannot read the keys either.
    if (path.empty()) return true;
    SimKeyDatabase database;
    std::string why;
    if (!database.Load(path, why)) return entry.Fail("keyDatabase", why);
    const auto* keys = database.Keys(settings.keyBlockVersion);
    if (keys == nullptr) {
        return entry.Fail("keyBlockVersion", "version " + std::to_string(settings.keyBlockVersion) +
                                                 " is not in " + path.string());
    }
    settings.keyLayout = *keys;
    return true;
}

bool ReadMatch(const Fields& fault, BootloaderStepMatch& match) {
    if (fault.Find("step") == nullptr) return fault.Fail("step", "missing");
    if (!fault.Choice("step", NameTable<BootloaderStep>(kSteps), match.step) ||
        !fault.Number("offset", match.offset)) {
        return false;
    }
    if (fault.Find("offset") != nullptr && match.step != BootloaderStep::Data) {
        return fault.Fail("offset", "only for the step \"data\"");
    }
    return true;
}

// An optional fault object under `key` with the fields `known`, read by `read` into `out`.
template <typename T, typename Read>
bool ReadFault(const Fields& faults, const char* key, std::initializer_list<const char*> known,
               std::optional<T>& out, Read read) {
    const json* object = nullptr;
    if (!faults.Object(key, object)) return false;
    if (object == nullptr) return true;
    const Fields fault(*object, faults.Name(key) + ".", faults.Error());
    T value{};
    if (!fault.OnlyKnown(known) || !read(fault, value)) return false;
    out = value;
    return true;
}

bool ReadFaults(const Fields& entry, BootloaderFaults& faults) {
    const json* object = nullptr;
    if (!entry.Object("faults", object)) return false;
    if (object == nullptr) return true;
    const Fields fields(*object, "faults.", entry.Error());
    const auto refuse = [](const Fields& fault, BootloaderFaults::RefuseWrite& value) {
        if (!ReadMatch(fault, value.match)) return false;
        if (value.match.step < kFirstWriteStep) return fault.Fail("step", "not a write");
        if (fault.Find("status") == nullptr) return fault.Fail("status", "missing");
        if (!fault.Number("status", value.status)) return false;
        return value.status != 0 || fault.Fail("status", "expected a number 1 to 255");
    };
    const auto wrongLength = [](const Fields& fault, BootloaderFaults::WrongLength& value) {
        if (fault.Find("value") == nullptr) return fault.Fail("value", "missing");
        if (fault.Find("length") == nullptr) return fault.Fail("length", "missing");
        return fault.Choice("value", NameTable<BootloaderValue>(kValues), value.value) &&
               fault.Number("length", value.length);
    };
    const auto transferStatus = [](const Fields& fault, BootloaderFaults::TransferStatus& value) {
        if (fault.Find("status") == nullptr) return fault.Fail("status", "missing");
        uint32_t offset = 0;
        if (!fault.Number("status", value.status) || !fault.Number("offset", offset)) return false;
        if (fault.Find("offset") != nullptr) value.offset = offset;
        return true;
    };
    return fields.OnlyKnown({"batteryLow", "refuseWrite", "wrongLength", "dropLink", "noAnswer",
                             "noRestart", "noReconnect", "slowMs", "transferStatus",
                             "afterUpdate"}) &&
           fields.Choice("batteryLow", NameTable<BootloaderFaults::BatteryLow>(kBatteryLow),
                         faults.batteryLow) &&
           ReadFault(fields, "refuseWrite", {"step", "status", "offset"}, faults.refuseWrite,
                     refuse) &&
           ReadFault(fields, "wrongLength", {"value", "length"}, faults.wrongLength, wrongLength) &&
           ReadFault(fields, "dropLink", {"step", "offset"}, faults.dropLink, ReadMatch) &&
           ReadFault(fields, "noAnswer", {"step", "offset"}, faults.noAnswer, ReadMatch) &&
           fields.Bool("noRestart", faults.noRestart) &&
           fields.Bool("noReconnect", faults.noReconnect) &&
           fields.Number("slowMs", faults.slowMs, 600000) &&
           ReadFault(fields, "transferStatus", {"status", "offset"}, faults.transferStatus,
                     transferStatus) &&
           fields.Choice("afterUpdate", NameTable<BootloaderFaults::AfterUpdate>(kAfterUpdate),
                         faults.afterUpdate);
}

uint64_t SplitMix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

BootloaderIdentity BootloaderSettingsParser::DefaultIdentity(const BleAddress& address) {
    BootloaderIdentity identity;
    identity.address = {
        static_cast<uint8_t>(address.lap),       static_cast<uint8_t>(address.lap >> 8),
        static_cast<uint8_t>(address.lap >> 16), address.uap,
        static_cast<uint8_t>(address.nap),       static_cast<uint8_t>(address.nap >> 8)};
    uint64_t state = 0;
    for (const uint8_t byte : identity.address) state = state << 8 | byte;
    identity.crystalTrim = static_cast<uint8_t>(SplitMix(state));
    for (auto* root : {&identity.identityRoot, &identity.encryptionRoot}) {
        for (auto& word : *root) word = static_cast<uint16_t>(SplitMix(state));
    }
    return identity;
}

bool BootloaderSettingsParser::Parse(const nlohmann::json& entry, const BleAddress& address,
                                     BootloaderSettings& settings, std::string& error) {
    if (!entry.is_object()) {
        error = "expected an object";
        return false;
    }
    settings.identity = DefaultIdentity(address);
    const Fields fields(entry, "", error);
    return FleetFields(entry, "", error)
               .OnlyKnownDeviceFields({"identity", "keyAccess", "keyBlockVersion", "keyDatabase",
                                       "startMode", "otaVersion", "bootloaderOtaVersion",
                                       "appPosition", "batteryLevel", "challengeKey",
                                       "expectsEeprom", "bootloaderKeepsBatteryRange", "faults"}) &&
           ReadIdentity(fields, settings.identity) &&
           fields.Choice("keyAccess", NameTable<BootloaderSettings::KeyAccess>(kKeyAccess),
                         settings.keyAccess) &&
           fields.Number("keyBlockVersion", settings.keyBlockVersion) &&
           ReadKeyLayout(fields, settings) &&
           fields.Choice("startMode", NameTable<BootloaderSettings::Mode>(kModes),
                         settings.startMode) &&
           fields.Number("otaVersion", settings.otaVersion) &&
           fields.Number("bootloaderOtaVersion", settings.bootloaderOtaVersion) &&
           fields.Number("appPosition", settings.appPosition) &&
           fields.Number("batteryLevel", settings.batteryLevel, 100) &&
           ReadChallengeKey(fields, settings.challengeKey) &&
           fields.Bool("expectsEeprom", settings.expectsEeprom) &&
           fields.Bool("bootloaderKeepsBatteryRange", settings.bootloaderKeepsBatteryRange) &&
           ReadFaults(fields, settings.faults);
}

}  // namespace mirelo::sim

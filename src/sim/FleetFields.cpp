/*
 * Gives typed, range-checked reads of one JSON object's fields, and each read answers true when
 * the field is absent, so defaults already in the output stay. A reader holds references to its
 * object and to an error string. Nested readers made by ObjectValue share that string and extend
 * the prefix, so a failure deep inside lands in the caller's string with its whole path, such as
 * "radio.dongle: ...". Both referenced objects must outlive every reader made from them.
 */
#include "sim/FleetFields.h"

#include <algorithm>

namespace mirelo::sim {

namespace {

// The fields of a device entry that the fleet file reads for every type.
constexpr const char* kDeviceFields[] = {
    "name",     "address",       "type",          "appearance",    "advertisingIntervalMs",
    "security", "connectStatus", "connectSilent", "appearAfterMs", "leaveAfterMs"};

}  // namespace

FleetFields::FleetFields(const nlohmann::json& object, std::string prefix, std::string& error)
    : m_object(object), m_prefix(std::move(prefix)), m_error(error) {}

const nlohmann::json* FleetFields::Find(const char* field) const {
    const auto found = m_object.find(field);
    return found == m_object.end() ? nullptr : &*found;
}

// Fail is const yet writes the error through the shared reference, so the last failure to call it
// wins.
bool FleetFields::Fail(const std::string& field, const std::string& message) const {
    m_error = Path(field) + ": " + message;
    return false;
}

// Floats are refused even when whole, since neither integer test holds for them, and negative
// signed values are refused before any conversion to uint64_t. With min 20 and max 10240, a value
// of 15 gives "<path>: expected a whole number from 20 to 10240".
bool FleetFields::WholeNumber(const nlohmann::json& value, const std::string& name, uint64_t min,
                              uint64_t max, uint64_t& out) const {
    // A number written in a file reads as unsigned; one built in code may be a signed one.
    const bool whole =
        value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
    if (!whole || value.get<uint64_t>() < min || value.get<uint64_t>() > max) {
        return Fail(name, "expected a whole number from " + std::to_string(min) + " to " +
                              std::to_string(max));
    }
    out = value.get<uint64_t>();
    return true;
}

bool FleetFields::Flag(const char* field, bool& out) const {
    const nlohmann::json* value = Find(field);
    if (value == nullptr) return true;
    if (!value->is_boolean()) return Fail(field, "expected true or false");
    out = value->get<bool>();
    return true;
}

bool FleetFields::Text(const char* field, std::string& out) const {
    const nlohmann::json* value = Find(field);
    if (value == nullptr) return true;
    if (!value->is_string()) return Fail(field, "expected a text");
    out = value->get<std::string>();
    return true;
}

bool FleetFields::Object(const char* field, std::optional<FleetFields>& out) const {
    const nlohmann::json* value = Find(field);
    return value == nullptr || ObjectValue(*value, field, out);
}

bool FleetFields::ObjectValue(const nlohmann::json& value, const std::string& name,
                              std::optional<FleetFields>& out) const {
    if (!value.is_object()) return Fail(name, "expected an object");
    out.emplace(value, Path(name) + ".", m_error);
    return true;
}

bool FleetFields::List(const char* field, const std::string& expected,
                       const nlohmann::json*& out) const {
    out = Find(field);
    // An absent list answers true with out set to nullptr, so callers must test out before reading
    // it.
    if (out != nullptr && !out->is_array()) return Fail(field, expected);
    return true;
}

bool FleetFields::OnlyKnown(std::initializer_list<const char*> known) const {
    return OnlyListed({known.begin(), known.size()}, {});
}

bool FleetFields::OnlyKnownDeviceFields(std::initializer_list<const char*> typeFields) const {
    return OnlyListed({typeFields.begin(), typeFields.size()}, kDeviceFields);
}

bool FleetFields::OnlyListed(std::span<const char* const> known,
                             std::span<const char* const> alsoKnown) const {
    // Keys are checked in the object's own order, so when there are several unknown fields only
    // the first one met is named.
    for (const auto& item : m_object.items()) {
        const std::string& key = item.key();
        const auto named = [&](const char* name) { return key == name; };
        if (std::none_of(known.begin(), known.end(), named) &&
            std::none_of(alsoKnown.begin(), alsoKnown.end(), named)) {
            return Fail(key, "unknown field");
        }
    }
    return true;
}

}  // namespace mirelo::sim

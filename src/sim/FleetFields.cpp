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

bool FleetFields::Fail(const std::string& field, const std::string& message) {
    m_error = m_prefix + field + ": " + message;
    return false;
}

bool FleetFields::NumberIn(const char* field, uint64_t min, uint64_t max, uint64_t& out) {
    if (!Has(field)) return true;
    const nlohmann::json& value = At(field);
    if (!value.is_number_unsigned() || value.get<uint64_t>() < min || value.get<uint64_t>() > max) {
        return Fail(field, "expected a whole number from " + std::to_string(min) + " to " +
                               std::to_string(max));
    }
    out = value.get<uint64_t>();
    return true;
}

bool FleetFields::Flag(const char* field, bool& out) {
    if (!Has(field)) return true;
    if (!At(field).is_boolean()) return Fail(field, "expected true or false");
    out = At(field).get<bool>();
    return true;
}

bool FleetFields::Text(const char* field, std::string& out) {
    if (!Has(field)) return true;
    if (!At(field).is_string()) return Fail(field, "expected a text");
    out = At(field).get<std::string>();
    return true;
}

bool FleetFields::OnlyKnown(std::initializer_list<const char*> known) {
    return OnlyListed({known.begin(), known.size()}, {});
}

bool FleetFields::OnlyKnownDeviceFields(std::initializer_list<const char*> typeFields) {
    return OnlyListed({typeFields.begin(), typeFields.size()}, kDeviceFields);
}

bool FleetFields::OnlyListed(std::span<const char* const> known,
                             std::span<const char* const> alsoKnown) {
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

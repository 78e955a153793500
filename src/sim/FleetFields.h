#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace mirelo::sim {

// Reads the optional fields of one object of a fleet file. Every reader leaves its output
// alone when the field is absent and answers true; on a field of the wrong form it answers
// false and sets the error, which names the field with the object's prefix ("faults.x: ...").
class FleetFields {
public:
    // `prefix` is put before each field name: "" for a device entry, "faults." for its faults.
    FleetFields(const nlohmann::json& object, std::string prefix, std::string& error);

    // A whole number from `min` to `max`.
    template <class T>
    bool Number(const char* field, T min, T max, T& out) {
        uint64_t value = 0;
        if (!NumberIn(field, min, max, value)) return false;
        if (Has(field)) out = static_cast<T>(value);
        return true;
    }
    // A whole number from `min` to `max`, or null (empty).
    template <class T>
    bool NumberOrNull(const char* field, T min, T max, std::optional<T>& out) {
        if (Has(field) && At(field).is_null()) {
            out.reset();
            return true;
        }
        T value{};
        if (!Number(field, min, max, value)) return false;
        if (Has(field)) out = value;
        return true;
    }
    bool Flag(const char* field, bool& out);
    bool Text(const char* field, std::string& out);
    // One of the names of `choices`, giving its value.
    template <class E>
    bool Choice(const char* field, std::initializer_list<std::pair<const char*, E>> choices,
                E& out) {
        if (!Has(field)) return true;
        std::string names;
        for (const auto& [name, value] : choices) {
            if (At(field).is_string() && At(field).template get<std::string>() == name) {
                out = value;
                return true;
            }
            names += std::string(names.empty() ? "" : ", ") + "\"" + name + "\"";
        }
        return Fail(field, "expected one of " + names);
    }
    // Fails on the first field that is not one of `known`.
    bool OnlyKnown(std::initializer_list<const char*> known);
    // For a device entry: fails on the first field that is neither one every device has
    // (read by the fleet file) nor one of `typeFields`, those its type reads.
    bool OnlyKnownDeviceFields(std::initializer_list<const char*> typeFields);

    bool Has(const char* field) const { return m_object.contains(field); }
    // Sets the error for `field` and answers false.
    bool Fail(const std::string& field, const std::string& message);

private:
    const nlohmann::json& At(const char* field) const { return m_object.at(field); }
    bool NumberIn(const char* field, uint64_t min, uint64_t max, uint64_t& out);
    // Fails on the first field that is in neither list.
    bool OnlyListed(std::span<const char* const> known, std::span<const char* const> alsoKnown);

    const nlohmann::json& m_object;
    std::string m_prefix;
    std::string& m_error;
};

}  // namespace mirelo::sim

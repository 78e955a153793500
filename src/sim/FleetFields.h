#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace mirelo::sim {

// Reads the fields of one object of a fleet file, for the file itself and every device type.
// Every reader leaves its output alone when the field is absent and answers true; on a field
// of the wrong form it answers false and sets the error, which names the field with its path
// from the device entry ("faults.refuseWrite.status: missing"). A field no reader knows is
// refused as "<path>: unknown field", an absent one that must be there as "<path>: missing",
// and one of the wrong form as "<path>: expected ..." naming the forms allowed.
class FleetFields {
public:
    template <class E>
    using Names = std::span<const std::pair<const char*, E>>;

    // `prefix` is put before each field name: "" for a device entry, "faults." for its faults.
    FleetFields(const nlohmann::json& object, std::string prefix, std::string& error);

    bool Has(const char* field) const { return m_object.contains(field); }
    // The field's value, or nullptr when it is absent.
    const nlohmann::json* Find(const char* field) const;
    // The field's name with the object's path before it.
    std::string Path(const std::string& field) const { return m_prefix + field; }
    // Sets the error for `field` and answers false.
    bool Fail(const std::string& field, const std::string& message) const;
    // Fails with "missing" when the field is absent.
    bool Require(const char* field) const { return Has(field) || Fail(field, "missing"); }

    // A whole number from `min` to `max`, by default any that T holds.
    template <class T>
    bool Number(const char* field, T& out, uint64_t min = 0,
                uint64_t max = std::numeric_limits<T>::max()) const {
        const nlohmann::json* value = Find(field);
        return value == nullptr || NumberValue(*value, field, out, min, max);
    }
    // A whole number from `min` to `max`, or null (empty).
    template <class T>
    bool NumberOrNull(const char* field, std::optional<T>& out, uint64_t min = 0,
                      uint64_t max = std::numeric_limits<T>::max()) const {
        const nlohmann::json* value = Find(field);
        if (value == nullptr) return true;
        if (value->is_null()) {
            out.reset();
            return true;
        }
        T number{};
        if (!NumberValue(*value, field, number, min, max)) return false;
        out = number;
        return true;
    }
    // `value`, an item of a list of this object, named `name` in errors ("plan[2]").
    template <class T>
    bool NumberValue(const nlohmann::json& value, const std::string& name, T& out, uint64_t min = 0,
                     uint64_t max = std::numeric_limits<T>::max()) const {
        uint64_t number = 0;
        if (!WholeNumber(value, name, min, max, number)) return false;
        out = static_cast<T>(number);
        return true;
    }
    bool Flag(const char* field, bool& out) const;
    bool Text(const char* field, std::string& out) const;

    // One of the names of `choices`, giving its value.
    template <class E>
    bool Choice(const char* field, Names<E> choices, E& out) const {
        const nlohmann::json* value = Find(field);
        if (value == nullptr || Named(choices, *value, out)) return true;
        return Fail(field, "expected one of " + NameList(choices));
    }
    template <class E, size_t N>
    bool Choice(const char* field, const std::pair<const char*, E> (&choices)[N], E& out) const {
        return Choice(field, Names<E>(choices), out);
    }
    // Whether `value` is one of the names of `choices`; gives its value when it is.
    template <class E>
    static bool Named(Names<E> choices, const nlohmann::json& value, E& out) {
        if (!value.is_string()) return false;
        for (const auto& [name, item] : choices) {
            if (value.get_ref<const std::string&>() == name) {
                out = item;
                return true;
            }
        }
        return false;
    }
    // "\"a\", \"b\"": the names of `choices`, for a refusal.
    template <class E>
    static std::string NameList(Names<E> choices) {
        std::string names;
        for (const auto& choice : choices) {
            names += std::string(names.empty() ? "" : ", ") + "\"" + choice.first + "\"";
        }
        return names;
    }

    // The object under `field`, as a reader whose paths start "<field>."; nothing when the
    // field is absent, false when it is not an object.
    bool Object(const char* field, std::optional<FleetFields>& out) const;
    // The optional object under `field` whose fields are among `known`, read by
    // `read(const FleetFields&, T&)` into `out`; `out` stays empty when the field is absent.
    template <class T, class Read>
    bool Object(const char* field, std::initializer_list<const char*> known, std::optional<T>& out,
                Read read) const {
        std::optional<FleetFields> object;
        if (!Object(field, object)) return false;
        if (!object) return true;
        T value{};
        if (!object->OnlyKnown(known) || !read(*object, value)) return false;
        out = value;
        return true;
    }
    // `value`, an item of a list of this object named `name`, as a reader of its fields.
    bool ObjectValue(const nlohmann::json& value, const std::string& name,
                     std::optional<FleetFields>& out) const;
    // The list under `field`; nullptr when the field is absent, false when it is not a list.
    bool List(const char* field, const std::string& expected, const nlohmann::json*& out) const;

    // Fails on the first field that is not one of `known`.
    bool OnlyKnown(std::initializer_list<const char*> known) const;
    // For a device entry: fails on the first field that is neither one every device has
    // (read by the fleet file) nor one of `typeFields`, those its type reads.
    bool OnlyKnownDeviceFields(std::initializer_list<const char*> typeFields) const;

private:
    bool WholeNumber(const nlohmann::json& value, const std::string& name, uint64_t min,
                     uint64_t max, uint64_t& out) const;
    // Fails on the first field that is in neither list.
    bool OnlyListed(std::span<const char* const> known,
                    std::span<const char* const> alsoKnown) const;

    const nlohmann::json& m_object;
    std::string m_prefix;
    std::string& m_error;
};

}  // namespace mirelo::sim

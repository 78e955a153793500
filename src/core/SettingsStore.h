#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirelo {

// A per-user store of named 32-bit numbers and strings under a key path such as
// "Software\Vornik Labs\Vornik Mirelo Over-the-Air Updater\3.0.0.5".
class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    // Opens the key, creating it when it does not exist; false when neither works.
    virtual bool OpenKey(const std::string& keyPath) = 0;
    virtual void CloseKey() = 0;

    // A value of the open key; nothing when it is absent, not of the type, or (strings) longer
    // than `maxLength` characters.
    virtual std::optional<uint32_t> ReadNumber(const std::string& name) = 0;
    virtual std::optional<std::string> ReadString(const std::string& name, size_t maxLength) = 0;

    virtual void WriteNumber(const std::string& name, uint32_t value) = 0;
    virtual void WriteString(const std::string& name, const std::string& value) = 0;
};

}  // namespace mirelo

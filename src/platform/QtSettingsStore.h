#pragma once

#include <QSettings>
#include <memory>

#include "core/SettingsStore.h"

namespace mirelo {

// Settings in an INI file in the user's configuration directory. A key path
// "Software\<organisation>\<application>\<version>" becomes the file
// <organisation>/<application>.ini with one group per version.
class QtSettingsStore : public SettingsStore {
public:
    bool OpenKey(const std::string& keyPath) override;
    void CloseKey() override;
    std::optional<uint32_t> ReadNumber(const std::string& name) override;
    std::optional<std::string> ReadString(const std::string& name, size_t maxLength) override;
    void WriteNumber(const std::string& name, uint32_t value) override;
    void WriteString(const std::string& name, const std::string& value) override;

private:
    std::unique_ptr<QSettings> m_settings;
};

}  // namespace mirelo

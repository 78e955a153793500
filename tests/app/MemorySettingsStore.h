/*
 * Keeps settings in two nested maps, by key path and then by value name, so tests can preset
 * `keys` and inspect them afterwards. Every read and write acts on the key path that OpenKey last
 * chose, until CloseKey clears it. A read finds nothing if no key is open. `writes` lists each
 * stored name in order.
 */
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "core/SettingsStore.h"

namespace mirelo::test {

// Settings in memory, by key path, with every write recorded in order.
class MemorySettingsStore : public SettingsStore {
public:
    using Value = std::variant<uint32_t, std::string>;

    bool OpenKey(const std::string& keyPath) override {
        // With `failOpen` set, the previously open key path stays open.
        if (failOpen) return false;
        m_open = keyPath;
        return true;
    }
    void CloseKey() override { m_open.clear(); }

    std::optional<uint32_t> ReadNumber(const std::string& name) override {
        const Value* value = Find(name);
        if (!value || !std::holds_alternative<uint32_t>(*value)) return std::nullopt;
        return std::get<uint32_t>(*value);
    }
    std::optional<std::string> ReadString(const std::string& name, size_t maxLength) override {
        const Value* value = Find(name);
        if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
        const auto& text = std::get<std::string>(*value);
        // A string longer than `maxLength` reads as absent, not cut short.
        if (text.size() > maxLength) return std::nullopt;
        return text;
    }
    void WriteNumber(const std::string& name, uint32_t value) override { Write(name, value); }
    void WriteString(const std::string& name, const std::string& value) override {
        Write(name, value);
    }

    bool failOpen = false;
    std::map<std::string, std::map<std::string, Value>> keys;
    std::vector<std::string> writes;  // value names in the order written

private:
    const Value* Find(const std::string& name) const {
        if (m_open.empty()) return nullptr;
        const auto key = keys.find(m_open);
        if (key == keys.end()) return nullptr;
        const auto value = key->second.find(name);
        return value == key->second.end() ? nullptr : &value->second;
    }
    void Write(const std::string& name, Value value) {
        // With no key open, the value is neither stored nor listed in `writes`.
        if (m_open.empty()) return;
        // The key path's map is created on its first write.
        keys[m_open][name] = std::move(value);
        writes.push_back(name);
    }

    std::string m_open;
};

}  // namespace mirelo::test

#pragma once

#include <set>
#include <string>

#include "core/InstanceLock.h"

namespace mirelo::test {

// Instance locks in memory: copies that share `held` see each other's locks.
class MemoryInstanceLock : public InstanceLock {
public:
    explicit MemoryInstanceLock(std::set<std::string>& held) : m_held(held) {}
    ~MemoryInstanceLock() override {
        if (!m_name.empty()) m_held.erase(m_name);
    }

    bool Acquire(const std::string& name) override {
        if (!m_held.insert(name).second) return false;
        m_name = name;
        return true;
    }

private:
    std::set<std::string>& m_held;
    std::string m_name;
};

}  // namespace mirelo::test

#pragma once

#include <filesystem>

#include "core/InstanceLock.h"

namespace mirelo {

// A lock file named after the lock, in the user's runtime directory ($XDG_RUNTIME_DIR, else
// the temporary directory), held with an advisory lock until the process ends.
class FileInstanceLock : public InstanceLock {
public:
    FileInstanceLock();
    explicit FileInstanceLock(std::filesystem::path directory);
    ~FileInstanceLock() override;

    bool Acquire(const std::string& name) override;
    // Whether this process holds the lock.
    bool Held() const { return m_fd >= 0; }
    // The lock file of the lock `name`.
    std::filesystem::path LockPath(const std::string& name) const {
        return m_directory / (name + ".lock");
    }

private:
    std::filesystem::path m_directory;
    int m_fd = -1;
};

}  // namespace mirelo

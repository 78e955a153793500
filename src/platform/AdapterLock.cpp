/*
 * Finds and holds a per-adapter lock file. Acquire tries one adapter name, or for the simulated
 * backend a run of numbered names, and AcquireNamed keeps the first FileInstanceLock that succeeds
 * in m_lock. MakeLock builds each lock in m_directory when one was given, else in
 * FileInstanceLock's default directory.
 */
#include "platform/AdapterLock.h"

namespace mirelo {

namespace {
constexpr const char* kSimBackend = "sim";
constexpr const char* kLockPrefix = "mirelo-ota-adapter-";
}  // namespace

AdapterLock::AdapterLock() = default;

AdapterLock::AdapterLock(std::filesystem::path directory) : m_directory(std::move(directory)) {}

std::unique_ptr<FileInstanceLock> AdapterLock::MakeLock() const {
    return m_directory ? std::make_unique<FileInstanceLock>(*m_directory)
                       : std::make_unique<FileInstanceLock>();
}

std::optional<std::string> AdapterLock::Acquire(const std::string& backend) {
    // For "sim" the names tried are sim, sim-2 … sim-64; any other backend tries only its own
    // name.
    const int choices = backend == kSimBackend ? kSimulatedRadios : 1;
    for (int radio = 1; radio <= choices; ++radio) {
        const std::string adapter = radio == 1 ? backend : backend + "-" + std::to_string(radio);
        if (AcquireNamed(adapter)) return adapter;
    }
    return std::nullopt;
}

bool AdapterLock::AcquireNamed(const std::string& adapter) {
    auto lock = MakeLock();
    if (!lock->Acquire(kLockPrefix + adapter)) return false;
    // Replacing m_lock destroys any lock held before, which closes its file and releases it.
    m_lock = std::move(lock);
    return true;
}

std::filesystem::path AdapterLock::LockPath(const std::string& adapter) const {
    // A fresh lock is built only to compute the path; nothing is opened.
    return MakeLock()->LockPath(kLockPrefix + adapter);
}

std::string AdapterLock::InUseText(const std::string& adapter) const {
    return "Another copy uses the adapter; its lock is " + LockPath(adapter).string();
}

}  // namespace mirelo

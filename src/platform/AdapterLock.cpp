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
    const int choices = backend == kSimBackend ? kSimulatedRadios : 1;
    for (int radio = 1; radio <= choices; ++radio) {
        const std::string adapter = radio == 1 ? backend : backend + "-" + std::to_string(radio);
        auto lock = MakeLock();
        if (!lock->Acquire(kLockPrefix + adapter)) continue;
        m_lock = std::move(lock);
        return adapter;
    }
    return std::nullopt;
}

std::filesystem::path AdapterLock::LockPath(const std::string& adapter) const {
    return MakeLock()->LockPath(kLockPrefix + adapter);
}

}  // namespace mirelo

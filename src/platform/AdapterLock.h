#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/FileInstanceLock.h"

namespace mirelo {

// The lock of the adapter a process drives, a lock file in the same directory as the instance
// lock. Two processes never drive one adapter, and the holder knows that attempts its station
// left open in the record on that adapter belong to a process that ended.
class AdapterLock {
public:
    // How many simulated radios of one computer get a lock of their own.
    static constexpr int kSimulatedRadios = 64;

    AdapterLock();
    explicit AdapterLock(std::filesystem::path directory);

    // Takes the lock of the adapter the backend `backend` drives and answers the adapter's
    // name; none when another process holds it. The real backend drives bluetoothd's first
    // adapter: "bluez". Each process has a simulated radio of its own: the first free of
    // "sim", "sim-2", "sim-3" and so on.
    std::optional<std::string> Acquire(const std::string& backend);
    // Takes the lock of the adapter named `adapter` (hci1, sim-2 ...); false when another
    // process holds it.
    bool AcquireNamed(const std::string& adapter);
    // The lock file of `adapter`.
    std::filesystem::path LockPath(const std::string& adapter) const;
    // What a process says when another one holds `adapter`'s lock: the lock file's path.
    std::string InUseText(const std::string& adapter) const;

private:
    std::unique_ptr<FileInstanceLock> MakeLock() const;

    std::optional<std::filesystem::path> m_directory;
    std::unique_ptr<FileInstanceLock> m_lock;
};

}  // namespace mirelo

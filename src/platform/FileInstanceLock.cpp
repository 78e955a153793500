/*
 * Holds a named lock file through a non-blocking exclusive flock on a descriptor that stays open
 * in m_fd until the object is destroyed.
 */
#include "platform/FileInstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

namespace mirelo {

namespace {
std::filesystem::path RuntimeDirectory() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return runtime;
    std::error_code error;
    const auto temp = std::filesystem::temp_directory_path(error);
    // With neither XDG_RUNTIME_DIR nor a temporary directory, lock files go to the current
    // directory.
    return error ? std::filesystem::path(".") : temp;
}
}  // namespace

FileInstanceLock::FileInstanceLock() : FileInstanceLock(RuntimeDirectory()) {}

FileInstanceLock::FileInstanceLock(std::filesystem::path directory)
    : m_directory(std::move(directory)) {}

FileInstanceLock::~FileInstanceLock() {
    if (m_fd >= 0) ::close(m_fd);
}

bool FileInstanceLock::Acquire(const std::string& name) {
    // A second call, even with another name, returns true and keeps the first file's lock.
    if (m_fd >= 0) return true;
    const auto path = LockPath(name);
    // O_CLOEXEC keeps started programs from inheriting the descriptor and with it the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // LOCK_NB makes a lock held elsewhere fail at once instead of waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

}  // namespace mirelo

#include "core/InstallLayout.h"

#include <system_error>

// The build defines MIRELO_DATA_FROM_BIN and MIRELO_MODULE_FROM_BIN: the install directories
// relative to the program's bin/ directory.

namespace mirelo {

namespace {

std::filesystem::path BesideExecutable(const char* relative) {
    const auto directory = InstallLayout::ExecutableDirectory();
    return directory.empty() ? directory : (directory / relative).lexically_normal();
}

}  // namespace

std::filesystem::path InstallLayout::ExecutableDirectory() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : executable.parent_path();
}

std::filesystem::path InstallLayout::DataDirectory() {
    return BesideExecutable(MIRELO_DATA_FROM_BIN);
}

std::filesystem::path InstallLayout::ModuleDirectory() {
    return BesideExecutable(MIRELO_MODULE_FROM_BIN);
}

}  // namespace mirelo

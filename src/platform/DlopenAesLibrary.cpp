#include "platform/DlopenAesLibrary.h"

#include <dlfcn.h>

#include <system_error>
#include <type_traits>
#include <utility>

#include "VornikAes.h"

namespace mirelo {

static_assert(std::is_same_v<decltype(&VornikAesEncryptBlock), AesLibrary::EncryptBlockFn>,
              "the module's routine and the loader's pointer type must agree");

namespace {

std::filesystem::path ExecutableDirectory() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : executable.parent_path();
}

}  // namespace

DlopenAesLibrary::DlopenAesLibrary() : DlopenAesLibrary(ExecutableDirectory()) {}

DlopenAesLibrary::DlopenAesLibrary(std::filesystem::path directory)
    : m_directory(std::move(directory)) {}

AesLibrary::EncryptBlockFn DlopenAesLibrary::Load(const std::string& fileName) {
    if (m_directory.empty()) return nullptr;
    // A path with a directory in it keeps dlopen from searching the library path, so only the
    // module next to the executable is ever taken.
    const std::string path = (m_directory / fileName).string();
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return nullptr;
    void* routine = dlsym(module, VORNIKAES_ENCRYPT_BLOCK_NAME);
    if (!routine) {
        dlclose(module);
        return nullptr;
    }
    return reinterpret_cast<EncryptBlockFn>(routine);
}

}  // namespace mirelo

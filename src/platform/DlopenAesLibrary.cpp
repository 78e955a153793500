#include "platform/DlopenAesLibrary.h"

#include <dlfcn.h>

#include <type_traits>
#include <utility>

#include "VornikAes.h"
#include "core/InstallLayout.h"

namespace mirelo {

static_assert(std::is_same_v<decltype(&VornikAesEncryptBlock), AesLibrary::EncryptBlockFn>,
              "the module's routine and the loader's pointer type must agree");

DlopenAesLibrary::DlopenAesLibrary()
    : DlopenAesLibrary({InstallLayout::ExecutableDirectory(), InstallLayout::ModuleDirectory()}) {}

DlopenAesLibrary::DlopenAesLibrary(std::vector<std::filesystem::path> directories)
    : m_directories(std::move(directories)) {}

AesLibrary::EncryptBlockFn DlopenAesLibrary::Load(const std::string& fileName) {
    for (const auto& directory : m_directories) {
        if (directory.empty()) continue;
        // A path with a directory in it keeps dlopen from searching the library path, so only
        // the tool's own directories are ever looked in.
        const std::string path = (directory / fileName).string();
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) continue;
        if (void* routine = dlsym(module, VORNIKAES_ENCRYPT_BLOCK_NAME)) {
            return reinterpret_cast<EncryptBlockFn>(routine);
        }
        dlclose(module);
    }
    return nullptr;
}

}  // namespace mirelo

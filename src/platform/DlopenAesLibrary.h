#pragma once

#include <filesystem>
#include <string>

#include "ble/AesLibrary.h"

namespace mirelo {

// Loads the AES module with dlopen from one directory, by default the running executable's,
// and looks its routine up with dlsym. A module whose routine was found is never unloaded.
class DlopenAesLibrary : public AesLibrary {
public:
    DlopenAesLibrary();
    explicit DlopenAesLibrary(std::filesystem::path directory);

    EncryptBlockFn Load(const std::string& fileName) override;

private:
    std::filesystem::path m_directory;  // empty when the executable's could not be found
};

}  // namespace mirelo

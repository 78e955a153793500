#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ble/AesLibrary.h"

namespace mirelo {

// Loads the AES module with dlopen from the first of its directories that holds one with the
// routine, by default the running executable's (the build tree) and then the installed
// module directory, and looks its routine up with dlsym. A module whose routine was found is
// never unloaded.
class DlopenAesLibrary : public AesLibrary {
public:
    DlopenAesLibrary();
    explicit DlopenAesLibrary(std::vector<std::filesystem::path> directories);

    EncryptBlockFn Load(const std::string& fileName) override;

private:
    std::vector<std::filesystem::path> m_directories;  // empty ones are skipped
};

}  // namespace mirelo

#pragma once

#include <filesystem>

namespace mirelo {

// Where the tool's own files are. An installation puts the program in bin/, the AES module in
// a private library directory and the data files in share/; both are found relative to the
// running program, so the tool works under any prefix it was installed into (a package in
// /usr, a tree copied to /opt/...). In the build tree the files sit beside the program.
class InstallLayout {
public:
    // The directory of the running program; empty when /proc does not tell it.
    static std::filesystem::path ExecutableDirectory();
    // The installed key database and sample images (share/mirelo-ota); empty as above.
    static std::filesystem::path DataDirectory();
    // The installed AES module's directory (the private library directory); empty as above.
    static std::filesystem::path ModuleDirectory();
};

}  // namespace mirelo

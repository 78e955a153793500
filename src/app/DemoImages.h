#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirelo {

// The images `--demo` upgrades with: the sample files when one of the sample directories
// holds them (the working directory's, the build tree's, the installed ones), else synthetic
// images made as the samples were made, written to a private temporary directory that goes
// with this object. So the demo works from any working directory.
class DemoImages {
public:
    enum class Kind { Eeprom, Flash };

    explicit DemoImages(std::vector<std::filesystem::path> sampleDirectories);
    ~DemoImages();
    DemoImages(const DemoImages&) = delete;
    DemoImages& operator=(const DemoImages&) = delete;

    // The image of `kind`; nullopt, with `error` saying why, when none was found and none
    // could be written.
    std::optional<std::filesystem::path> Path(Kind kind, std::string& error);

    // The sample's file name, as samples/ holds it.
    static const char* FileName(Kind kind);

private:
    std::vector<std::filesystem::path> m_sampleDirectories;
    std::filesystem::path m_madeDirectory;  // empty until an image had to be made
};

}  // namespace mirelo

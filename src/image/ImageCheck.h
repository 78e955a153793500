#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mirelo {

class ImageFileHandler;

// The two ways a device takes an image.
enum class UpgradeMethod { Bootloader, VmUpgrade };

// Checks an image file before anything of it is sent.
class ImageCheck {
public:
    // Why `path` holds no image at all ("is a directory", "no such file", "is empty", "is named
    // as a text image but holds no valid record"); nothing when it can be sent, and then
    // `byteLength` (when given) is how many bytes a transfer of it sends. `scratch` is the
    // working copy the check may write and removes again.
    static std::optional<std::string> NotAnImage(const std::filesystem::path& path,
                                                 const std::filesystem::path& scratch,
                                                 int64_t* byteLength = nullptr);

    // Why the prepared image does not suit `method`; nothing when it does. Raw images suit
    // both; an image with a key section does not suit the VM upgrade; the bootloader method
    // needs a key section into which the device's identity values can be merged.
    static std::optional<std::string> MethodMismatch(const ImageFileHandler& prepared,
                                                     UpgradeMethod method);
};

}  // namespace mirelo

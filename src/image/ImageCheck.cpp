/*
 * Checks an image file before it is sent. NotAnImage first rules out paths that are not readable
 * regular files, then prepares a throwaway handler on the scratch path to see whether the file
 * reads as an XUV text image or falls back to raw bytes. MethodMismatch looks only at an already
 * prepared XUV copy and decides from its key section whether the chosen upgrade method can take
 * it.
 */
#include "image/ImageCheck.h"

#include <algorithm>
#include <cctype>

#include "image/ImageFileHandler.h"
#include "image/KeySection.h"

namespace mirelo {

namespace {

// Whether the file's name says it is an XUV text image (".img", ".xuv", ".flash.xuv").
bool NamedAsText(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".img" || extension == ".xuv";
}

}  // namespace

std::optional<std::string> ImageCheck::NotAnImage(const std::filesystem::path& path,
                                                  const std::filesystem::path& scratch,
                                                  int64_t* byteLength) {
    std::error_code error;
    // With an error code, a failed lookup gives a status that does not exist, so it ends up as "no
    // such file".
    const auto status = std::filesystem::status(path, error);
    if (std::filesystem::is_directory(status)) return "is a directory";
    if (!std::filesystem::exists(status)) return "no such file";
    if (!std::filesystem::is_regular_file(status)) return "is not a regular file";
    // A size that cannot be read is not taken for empty; Prepare then decides.
    if (std::filesystem::file_size(path, error) == 0 && !error) return "is empty";

    ImageFileHandler handler(scratch);
    handler.SetPath(path.string());
    if (!handler.Prepare()) return "cannot be read, or holds no image data";
    const bool raw = handler.IsRawMode();
    // Read before Close: once the copy is closed, ByteLength gives 0.
    if (byteLength) *byteLength = handler.ByteLength();
    handler.Close();
    // A file named .img or .xuv that Prepare read as raw bytes held no record the XUV reader
    // accepts.
    if (raw && NamedAsText(path)) {
        return "is named as a text image (" + path.extension().string() +
               ") but holds no valid image record";
    }
    return std::nullopt;
}

std::optional<std::string> ImageCheck::MethodMismatch(const ImageFileHandler& prepared,
                                                      UpgradeMethod method) {
    // Raw images and handlers with no open copy have no key section to check.
    if (!prepared.IsOpen() || prepared.IsRawMode()) return std::nullopt;
    const KeySection section(*prepared.WorkingCopy());
    const auto blocks = section.KeyBlockCount();
    // A count that cannot be had counts as no key section.
    const bool keySection = blocks && *blocks > 0;
    if (method == UpgradeMethod::VmUpgrade) {
        if (!keySection) return std::nullopt;
        return "the image is an EEPROM image with a key section, which the VM upgrade does "
               "not take";
    }
    if (!keySection) {
        return "the image is a flash image without a key section: the device's identity "
               "values cannot be merged into it";
    }
    std::string why;
    // Locate fills `why` when the section lacks what the merge patches.
    if (section.Locate(&why)) return std::nullopt;
    return "the image's key section cannot take the device's identity values (" + why + ")";
}

}  // namespace mirelo

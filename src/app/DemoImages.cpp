/*
 * Finds or makes the demo images. Path first looks in each sample directory, in the order given,
 * and returns the first regular file of the kind's name. When none holds it, Path makes one
 * private temporary directory on first need and writes the synthetic image into it, rewriting the
 * file on every such call. The directory is kept in m_madeDirectory and removed with everything in
 * it when the object goes.
 */
#include "app/DemoImages.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "image/SampleImage.h"

namespace mirelo {

namespace {

// The sizes and seeds samples/ was made with, so that a made image equals the shipped one.
std::string MakeImage(DemoImages::Kind kind) {
    return kind == DemoImages::Kind::Eeprom ? SampleImage::Eeprom(256, 1)
                                            : SampleImage::Flash(512, 2);
}

}  // namespace

DemoImages::DemoImages(std::vector<std::filesystem::path> sampleDirectories)
    : m_sampleDirectories(std::move(sampleDirectories)) {}

DemoImages::~DemoImages() {
    // Nothing was made, so there is nothing to remove.
    if (m_madeDirectory.empty()) return;
    // The error_code form of remove_all reports a failure here instead of throwing it from the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_madeDirectory, ignored);
}

const char* DemoImages::FileName(Kind kind) {
    return kind == Kind::Eeprom ? "sample-eeprom.img" : "sample-flash.xuv";
}

std::optional<std::filesystem::path> DemoImages::Path(Kind kind, std::string& error) {
    std::error_code ignored;
    for (const auto& directory : m_sampleDirectories) {
        const auto candidate = directory / FileName(kind);
        // With the error code, a directory that cannot be read counts as not holding the file, and
        // the search goes on.
        if (std::filesystem::is_regular_file(candidate, ignored)) return candidate;
    }
    // The directory is made once per object; later calls write into the same one.
    if (m_madeDirectory.empty()) {
        std::error_code tempError;
        const auto temp = std::filesystem::temp_directory_path(tempError);
        if (tempError) {
            error = "no temporary directory for the sample images: " + tempError.message();
            return std::nullopt;
        }
        // mkdtemp replaces the trailing XXXXXX in place, so it needs this writable string rather
        // than the path.
        std::string pattern = (temp / "mirelo-ota-demo-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            error = "cannot make a directory for the sample images in " + temp.string() + ": " +
                    std::strerror(errno);
            return std::nullopt;
        }
        // pattern now holds the name of the directory that was created.
        m_madeDirectory = pattern;
    }
    const auto path = m_madeDirectory / FileName(kind);
    const std::string content = MakeImage(kind);
    // trunc overwrites an image made by an earlier call for the same kind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open or a failed write leaves the stream failed, so this one test covers both.
    if (!out.flush()) {
        error = "cannot write the sample image " + path.string();
        return std::nullopt;
    }
    return path;
}

}  // namespace mirelo

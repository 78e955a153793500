#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "image/ImageFile.h"
#include "image/KeyMerge.h"
#include "image/XuvReader.h"

namespace mirelo {

// Stands between the selected image file and the engines: each run reads a fresh working copy
// of the file (never the file itself), as an XUV text image or as raw bytes, and the device's
// identity values are merged into that copy before the bootloader method sends it.
class ImageFileHandler {
public:
    // Without a path, each Prepare makes the working copy in a new private directory in the
    // temporary directory, and Close (or the handler's end) removes both.
    ImageFileHandler();
    explicit ImageFileHandler(std::filesystem::path workingCopyPath);
    virtual ~ImageFileHandler();

    void SetPath(const std::string& path);
    const std::string& Path() const { return m_imagePath; }
    const std::filesystem::path& WorkingCopyPath() const { return m_workingCopyPath; }

    // Copies the selected file to the working copy, opens it and decides how it is read, and
    // forgets the identity values of an earlier run's device. False when the file cannot be
    // read, the copy cannot be opened, or the image is empty.
    bool Prepare();
    // Closes and deletes the working copy; false when none was open.
    bool Close();

    void Rewind();
    bool Seek(int32_t offset);
    size_t Read(uint8_t* buffer, size_t n);
    int32_t Position() const;
    bool AtEnd() const;
    double Progress() const;
    bool IsUnsupportedForVmUpgrade();

    bool IsOpen() const { return m_file != nullptr; }
    // The open working copy; nullptr when none is open.
    const ImageFile* WorkingCopy() const { return m_file.get(); }
    bool IsRawMode() const { return m_rawMode; }
    // Raw mode: the copy's length in bytes; XUV mode: the last word address.
    int32_t Size() const { return m_size; }
    // How many bytes Read delivers from the start of the image to its end: raw mode the copy's
    // length, XUV mode two per word from address 0 to the last; 0 when no copy is open.
    int64_t ByteLength() const {
        if (m_reader) return 2 * (static_cast<int64_t>(m_size) + 1);
        return m_file ? m_size : 0;
    }

    void SetBdAddr(const uint8_t address[6]);
    void SetCrystalTrim(uint8_t trim);
    void SetIdentityRoot(const uint8_t root[16]);
    void SetEncryptionRoot(const uint8_t root[16]);
    // The identity values set since the last Prepare, in the text form the merge writes.
    const KeyTexts& Identity() const { return m_identity; }

    // Writes the held identity values into the working copy. False when no copy is open or
    // the image lacks the layout the merge patches (then nothing was written, and `why` says
    // what is missing).
    bool MergeKeys(std::string* why = nullptr);

private:
    bool CopyAndOpen();
    void RemovePrivateDirectory();

    std::string m_imagePath;
    std::filesystem::path m_workingCopyPath;
    bool m_privateCopy = false;
    std::filesystem::path m_privateDirectory;
    KeyTexts m_identity;
    bool m_rawMode = false;
    std::unique_ptr<ImageFile> m_file;
    int32_t m_size = 0;
    std::unique_ptr<XuvReader> m_reader;
};

}  // namespace mirelo

#include "image/ImageFileHandler.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "core/ByteReader.h"
#include "core/EventBus.h"
#include "core/TextFormat.h"
#include "image/KeyMerge.h"

namespace mirelo {

namespace {

constexpr const char* kWorkingCopyName = "OTATmp.Img";

// A new directory that only this user can enter, in the temporary directory; empty when none
// could be made.
std::filesystem::path MakePrivateDirectory() {
    std::error_code error;
    const auto temp = std::filesystem::temp_directory_path(error);
    if (error) return {};
    std::string pattern = (temp / "mirelo-ota-XXXXXX").string();
    return ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
}

// A root's 16 bytes as eight little-endian words, each as four lowercase hex digits.
std::string RootText(const uint8_t root[16]) {
    ByteReader reader(std::span(root, 16));
    std::string text;
    for (int i = 0; i < 8; ++i) text += Format("%04x", reader.Le16());
    return text;
}

}  // namespace

ImageFileHandler::ImageFileHandler() : m_privateCopy(true) {}

ImageFileHandler::ImageFileHandler(std::filesystem::path workingCopyPath)
    : m_workingCopyPath(std::move(workingCopyPath)) {}

ImageFileHandler::~ImageFileHandler() { RemovePrivateDirectory(); }

void ImageFileHandler::SetPath(const std::string& path) { m_imagePath = path; }

bool ImageFileHandler::Prepare() {
    // A run merges only the values its own device gave.
    m_identity = KeyTexts{};
    m_reader.reset();
    m_file.reset();
    if (!m_privateCopy) return CopyAndOpen();
    // Each run gets a copy of its own in a fresh directory, so that runs in this process or in
    // others never write over each other's copy.
    RemovePrivateDirectory();
    m_privateDirectory = MakePrivateDirectory();
    if (m_privateDirectory.empty()) return false;
    m_workingCopyPath = m_privateDirectory / kWorkingCopyName;
    if (CopyAndOpen()) return true;
    RemovePrivateDirectory();
    return false;
}

bool ImageFileHandler::CopyAndOpen() {
    // The selected file is only read, so a write-protected release file serves as well. It is
    // streamed into the working copy; only when the operator picked the working copy itself is
    // its content read before the copy is replaced, so that nothing is lost.
    std::ifstream selected(m_imagePath, std::ios::binary);
    if (!selected) return false;
    std::error_code error;
    std::string held;
    if (std::filesystem::equivalent(m_imagePath, m_workingCopyPath, error)) {
        std::ostringstream content;
        content << selected.rdbuf();
        if (selected.bad()) return false;
        held = std::move(content).str();
    }
    std::filesystem::remove(m_workingCopyPath, error);
    {
        std::ofstream copy(m_workingCopyPath, std::ios::binary | std::ios::trunc);
        if (!held.empty()) {
            copy.write(held.data(), static_cast<std::streamsize>(held.size()));
        } else if (selected.peek() != std::ifstream::traits_type::eof()) {
            copy << selected.rdbuf();
        }
        if (selected.bad() || !copy.flush()) return false;
    }
    held = std::string();
    m_file = ImageFile::Open(m_workingCopyPath);
    if (!m_file) return false;
    if (m_file->Length() > std::numeric_limits<int32_t>::max()) {
        Close();
        return false;
    }

    m_reader = std::make_unique<XuvReader>(m_file.get());
    if (m_reader->Seek(0)) {
        m_size = m_reader->LastAddress();
        m_rawMode = false;
    } else {
        m_reader.reset();
        m_rawMode = true;
        m_size = static_cast<int32_t>(m_file->Length());
        m_file->Seek(0);
    }
    if (m_size == 0) {
        Close();
        return false;
    }
    Rewind();
    return true;
}

bool ImageFileHandler::Close() {
    if (!m_file) return false;
    m_reader.reset();
    m_file.reset();
    std::error_code error;
    std::filesystem::remove(m_workingCopyPath, error);
    RemovePrivateDirectory();
    return true;
}

void ImageFileHandler::RemovePrivateDirectory() {
    if (m_privateDirectory.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(m_privateDirectory, error);
    m_privateDirectory.clear();
}

void ImageFileHandler::Rewind() {
    if (m_reader) {
        m_reader->Seek(0);
    } else if (m_file) {
        m_file->Seek(0);
    }
}

bool ImageFileHandler::Seek(int32_t offset) {
    if (m_reader) {
        m_reader->Seek(static_cast<uint32_t>(offset));
        return true;
    }
    if (!m_file) return false;
    m_file->Seek(offset);
    return true;
}

size_t ImageFileHandler::Read(uint8_t* buffer, size_t n) {
    if (m_reader) return m_reader->Read(buffer, n);
    if (m_file) return m_file->Read(buffer, n);
    return 0;
}

int32_t ImageFileHandler::Position() const {
    if (m_reader) return static_cast<int32_t>(m_reader->Position());
    if (m_file) return static_cast<int32_t>(m_file->Tell());
    return -1;
}

bool ImageFileHandler::AtEnd() const {
    if (m_reader) return m_reader->Position() >= static_cast<uint32_t>(m_size);
    if (m_file) return m_file->Eof() || m_file->Tell() == m_size;
    return false;
}

double ImageFileHandler::Progress() const {
    // Computed in 64 bits: the same figure as a 32-bit product for every image that product
    // can describe, and no wrap-around for larger ones.
    const int32_t position = Position();
    if (position < 0 || m_size <= 0) return 0.0;
    return static_cast<double>(static_cast<uint64_t>(position) * 100) /
           static_cast<double>(static_cast<uint32_t>(m_size));
}

bool ImageFileHandler::IsUnsupportedForVmUpgrade() {
    if (m_reader) return m_reader->HasGap();
    return m_file == nullptr;
}

void ImageFileHandler::SetBdAddr(const uint8_t address[6]) {
    m_identity.address = Format("%02x%02x%02x%02x%02x%02x", address[5], address[4], address[3],
                                address[2], address[1], address[0]);
}

void ImageFileHandler::SetCrystalTrim(uint8_t trim) {
    m_identity.crystalTrim = Format("%04X", trim);
}

void ImageFileHandler::SetIdentityRoot(const uint8_t root[16]) {
    m_identity.identityRoot = RootText(root);
}

void ImageFileHandler::SetEncryptionRoot(const uint8_t root[16]) {
    m_identity.encryptionRoot = RootText(root);
}

bool ImageFileHandler::MergeKeys(std::string* why) {
    if (!m_file) {
        if (why) *why = "no working copy is open";
        return false;
    }
    PostLog("Merging the image and key file...", LOG_INFO);
    // A raw image has no lines of text to patch: whatever bytes sat where the merge looks
    // would be overwritten, so it is sent as it is.
    if (m_rawMode) return true;
    if (!m_identity.address && !m_identity.crystalTrim) return true;
    if (KeyMerge::Merge(*m_file, m_identity, why) == KeyMerge::Result::Refused) return false;
    m_file->Seek(0);
    return true;
}

}  // namespace mirelo

#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirelo {

// An image file open for reading and update. The content is held in memory, so line reads,
// seeks and the backward scans of the XUV reader cost no system calls; writes go to memory
// and to the file at once. Reads behave like the C library's: a line read stops after a line
// feed or at `limit - 1` characters, and a short read sets the end-of-file indicator.
class ImageFile {
public:
    // Opens `path` for reading and writing and loads it; nullptr when that fails.
    static std::unique_ptr<ImageFile> Open(const std::filesystem::path& path);
    ~ImageFile();

    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    int64_t Length() const { return static_cast<int64_t>(m_content.size()); }
    int64_t Tell() const { return m_position; }
    // Moves the position (a position past the end reads nothing) and clears end-of-file.
    void Seek(int64_t position);
    bool Eof() const { return m_eof; }

    // The next line (or piece of a long line) from the position, at most limit - 1
    // characters; nothing at end of file.
    std::optional<std::string_view> ReadLine(size_t limit = 100);

    // Up to `n` bytes from the position; fewer at end of file.
    size_t Read(uint8_t* out, size_t n);

    // Replaces bytes inside the file (never grows it); false when the file refused them.
    bool Write(int64_t offset, std::string_view bytes);

    const std::string& Content() const { return m_content; }

private:
    ImageFile(int fd, std::string content);

    int m_fd;
    std::string m_content;
    int64_t m_position = 0;
    bool m_eof = false;
};

}  // namespace mirelo

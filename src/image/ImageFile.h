#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirelo {

// An image file open for reading and update. It is read from the file as needed through a
// window of one block, so an image of any size costs no more memory than that block; the
// line reads of the XUV reader mostly cost no system call. Writes go to the file and to the
// window at once. Reads behave like the C library's: a line read stops after a line feed or
// at `limit - 1` characters, and a short read sets the end-of-file indicator.
class ImageFile {
public:
    // Opens `path` for reading and writing; nullptr when that fails.
    static std::unique_ptr<ImageFile> Open(const std::filesystem::path& path);
    ~ImageFile();

    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    int64_t Length() const { return m_length; }
    int64_t Tell() const { return m_position; }
    // Moves the position (a position past the end reads nothing) and clears end-of-file.
    void Seek(int64_t position);
    bool Eof() const { return m_eof; }

    // The next line (or piece of a long line) from the position, at most limit - 1
    // characters; nothing at end of file or when the file cannot be read. The view lasts
    // until the next read or write.
    std::optional<std::string_view> ReadLine(size_t limit = 100);

    // Up to `n` bytes from the position; fewer at end of file.
    size_t Read(uint8_t* out, size_t n);

    // Up to `n` bytes from `offset`, leaving the position and the window alone; fewer at end
    // of file or when the file cannot be read.
    std::string ReadAt(int64_t offset, size_t n) const;

    // Where the last `c` of the file lies; nothing when it holds none.
    std::optional<int64_t> FindLast(char c) const;

    // Replaces bytes inside the file (never grows it); false when the file refused them.
    bool Write(int64_t offset, std::string_view bytes);

private:
    ImageFile(int fd, int64_t length);

    // Makes the window hold [position, position + n), or up to the end of the file.
    bool Cover(int64_t position, size_t n);

    int m_fd;
    int64_t m_length;
    int64_t m_position = 0;
    bool m_eof = false;
    std::string m_window;
    int64_t m_windowStart = 0;
};

}  // namespace mirelo

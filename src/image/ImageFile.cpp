/*
 * Gives byte and line access to an image file opened for reading and writing. The length is taken
 * once at Open, and Write refuses anything beyond it, so the length stays correct. ReadLine and
 * Read advance m_position and read through one cached window, which Cover refills starting at the
 * requested position. ReadAt and FindLast read straight from the descriptor and leave the position
 * and the window unchanged. Write sends bytes to the file and patches any part of the window it
 * overlaps.
 */
#include "image/ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mirelo {

namespace {

// Cover reads at least this much, so a run of short line reads is served from one refill.
constexpr size_t kBlock = 65536;

// Fills `out` from `offset`, retrying short and interrupted reads; how many bytes it got, or
// -1 when the file refused.
ssize_t ReadFully(int fd, char* out, size_t n, int64_t offset) {
    size_t done = 0;
    // Interrupted reads are retried. A zero return means end of file and ends the loop with a
    // short count.
    while (done < n) {
        ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

std::unique_ptr<ImageFile> ImageFile::Open(const std::filesystem::path& path) {
    // O_CLOEXEC keeps child processes started through exec from inheriting the descriptor.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<ImageFile>(new ImageFile(fd, static_cast<int64_t>(status.st_size)));
}

ImageFile::ImageFile(int fd, int64_t length) : m_fd(fd), m_length(length) {}

ImageFile::~ImageFile() { ::close(m_fd); }

void ImageFile::Seek(int64_t position) {
    // Negative positions clamp to 0.
    m_position = std::max<int64_t>(position, 0);
    m_eof = false;
}

bool ImageFile::Cover(int64_t position, size_t n) {
    // The end is clamped to the file's length. Example: length 100, window [0,100), position 90, n
    // 65536 gives end 100, so no read is needed.
    const int64_t end = std::min(position + static_cast<int64_t>(n), m_length);
    const int64_t windowEnd = m_windowStart + static_cast<int64_t>(m_window.size());
    if (position >= m_windowStart && end <= windowEnd) return true;
    // The refill starts at `position` itself and is cut to what was read, which is shorter near
    // the end of the file.
    m_window.resize(std::max(kBlock, n));
    const ssize_t got = ReadFully(m_fd, m_window.data(), m_window.size(), position);
    m_window.resize(got < 0 ? 0 : static_cast<size_t>(got));
    m_windowStart = position;
    // A failed read leaves an empty window, so callers find no room and return nothing.
    return got >= 0;
}

std::optional<std::string_view> ImageFile::ReadLine(size_t limit) {
    // As with fgets, a limit below 2 leaves no room for even one character. End of file is flagged
    // only when the position has reached the end.
    if (limit < 2 || m_position >= Length()) {
        m_eof = m_position >= Length();
        return std::nullopt;
    }
    if (!Cover(m_position, limit - 1)) return std::nullopt;
    const size_t start = static_cast<size_t>(m_position - m_windowStart);
    // Near the end of the file the window can hold less than limit - 1 bytes.
    const size_t room = std::min(limit - 1, m_window.size() - start);
    if (room == 0) return std::nullopt;
    const void* feed = std::memchr(m_window.data() + start, '\n', room);
    // The line includes its line feed. Example: window "ab\ncd" at start 0 has its feed at 2, so
    // the length is 3.
    const size_t length =
        feed ? static_cast<size_t>(static_cast<const char*>(feed) - m_window.data()) - start + 1
             : room;
    m_position += static_cast<int64_t>(length);
    if (!feed && m_position == Length()) m_eof = true;
    return std::string_view(m_window.data() + start, length);
}

size_t ImageFile::Read(uint8_t* out, size_t n) {
    size_t count = 0;
    while (count < n && m_position < Length()) {
        // Each pass asks for at most one block, so the window never grows past kBlock however
        // large `n` is.
        if (!Cover(m_position, std::min(n - count, kBlock))) break;
        const size_t start = static_cast<size_t>(m_position - m_windowStart);
        const size_t piece = std::min(n - count, m_window.size() - start);
        if (piece == 0) break;
        std::memcpy(out + count, m_window.data() + start, piece);
        count += piece;
        m_position += static_cast<int64_t>(piece);
    }
    // A short read sets end-of-file, as fread does.
    if (count < n) m_eof = true;
    return count;
}

std::string ImageFile::ReadAt(int64_t offset, size_t n) const {
    if (offset < 0 || offset >= m_length) return {};
    // The count is clamped to the bytes left after `offset`.
    std::string bytes(std::min<int64_t>(static_cast<int64_t>(n), m_length - offset), '\0');
    const ssize_t got = ReadFully(m_fd, bytes.data(), bytes.size(), offset);
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return bytes;
}

std::optional<int64_t> ImageFile::FindLast(char c) const {
    for (int64_t end = m_length; end > 0;) {
        const int64_t start = std::max<int64_t>(end - static_cast<int64_t>(kBlock), 0);
        const std::string block = ReadAt(start, static_cast<size_t>(end - start));
        // A block read short means the file refused the read, so no answer is given.
        if (block.size() != static_cast<size_t>(end - start)) return std::nullopt;
        const size_t at = block.rfind(c);
        if (at != std::string::npos) return start + static_cast<int64_t>(at);
        end = start;
    }
    return std::nullopt;
}

bool ImageFile::Write(int64_t offset, std::string_view bytes) {
    // Ranges past the length are refused, so the file never grows.
    if (offset < 0 || offset + static_cast<int64_t>(bytes.size()) > Length()) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::pwrite(m_fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure so the loop cannot spin.
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    // The window shows what the file now holds where the two overlap.
    const int64_t windowEnd = m_windowStart + static_cast<int64_t>(m_window.size());
    const int64_t from = std::max(offset, m_windowStart);
    const int64_t to = std::min(offset + static_cast<int64_t>(bytes.size()), windowEnd);
    if (from < to) {
        std::memcpy(m_window.data() + (from - m_windowStart), bytes.data() + (from - offset),
                    static_cast<size_t>(to - from));
    }
    return true;
}

}  // namespace mirelo

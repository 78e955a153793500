#include "image/ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mirelo {

std::unique_ptr<ImageFile> ImageFile::Open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::string content;
    struct stat status {};
    // Reserved at its size, so that loading it never holds a doubled buffer.
    if (::fstat(fd, &status) == 0 && status.st_size > 0) {
        content.reserve(static_cast<size_t>(status.st_size));
    }
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return nullptr;
        }
        if (got == 0) break;
        content.append(chunk, static_cast<size_t>(got));
    }
    return std::unique_ptr<ImageFile>(new ImageFile(fd, std::move(content)));
}

ImageFile::ImageFile(int fd, std::string content) : m_fd(fd), m_content(std::move(content)) {}

ImageFile::~ImageFile() { ::close(m_fd); }

void ImageFile::Seek(int64_t position) {
    m_position = std::max<int64_t>(position, 0);
    m_eof = false;
}

std::optional<std::string_view> ImageFile::ReadLine(size_t limit) {
    if (limit < 2 || m_position >= Length()) {
        m_eof = m_position >= Length();
        return std::nullopt;
    }
    const size_t start = static_cast<size_t>(m_position);
    const size_t room = std::min(limit - 1, m_content.size() - start);
    const void* feed = std::memchr(m_content.data() + start, '\n', room);
    size_t length =
        feed ? static_cast<size_t>(static_cast<const char*>(feed) - m_content.data()) - start + 1
             : room;
    m_position += static_cast<int64_t>(length);
    if (!feed && m_position == Length()) m_eof = true;
    return std::string_view(m_content.data() + start, length);
}

size_t ImageFile::Read(uint8_t* out, size_t n) {
    const size_t start = static_cast<size_t>(std::min(m_position, Length()));
    const size_t count = std::min(n, m_content.size() - start);
    if (count > 0) std::memcpy(out, m_content.data() + start, count);
    m_position = static_cast<int64_t>(start + count);
    if (count < n) m_eof = true;
    return count;
}

bool ImageFile::Write(int64_t offset, std::string_view bytes) {
    if (offset < 0 || offset + static_cast<int64_t>(bytes.size()) > Length()) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::pwrite(m_fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    m_content.replace(static_cast<size_t>(offset), bytes.size(), bytes);
    return true;
}

}  // namespace mirelo

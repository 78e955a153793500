#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace mirelo::test {

// A frame as the wire carries it: the body's length (kind byte and payload), little-endian,
// then the body. Written out by hand here so that the tests check the format, not the code.
inline std::vector<uint8_t> Frame(uint8_t kind, std::vector<uint8_t> payload) {
    const uint32_t length = static_cast<uint32_t>(payload.size() + 1);
    std::vector<uint8_t> frame{static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length >> 16),
                               static_cast<uint8_t>(length >> 24), kind};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// A length-prefixed string of the wire.
inline std::vector<uint8_t> WireString(const std::string& text) {
    std::vector<uint8_t> bytes{static_cast<uint8_t>(text.size()), 0, 0, 0};
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A Unix stream socket by its bare descriptor, for peers that misbehave.
class RawSocket {
public:
    explicit RawSocket(int fd = -1) : m_fd(fd) {}
    ~RawSocket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    RawSocket(RawSocket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    static sockaddr_un Address(const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return address;
    }
    static RawSocket Connect(const std::filesystem::path& path) {
        RawSocket socket(::socket(AF_UNIX, SOCK_STREAM, 0));
        const sockaddr_un address = Address(path);
        if (::connect(socket.m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address)) {
            return RawSocket();
        }
        return socket;
    }
    static RawSocket Listen(const std::filesystem::path& path) {
        RawSocket socket(::socket(AF_UNIX, SOCK_STREAM, 0));
        const sockaddr_un address = Address(path);
        if (::bind(socket.m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) ||
            ::listen(socket.m_fd, 4)) {
            return RawSocket();
        }
        return socket;
    }
    RawSocket Accept() const { return RawSocket(::accept(m_fd, nullptr, nullptr)); }

    bool Valid() const { return m_fd >= 0; }
    bool Send(const std::vector<uint8_t>& bytes) const {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Reads one frame's body (kind byte and payload); empty at the end or after `ms`.
    std::vector<uint8_t> ReadFrame(int ms = 5000) const {
        uint8_t header[4];
        if (!ReadAll(header, 4, ms)) return {};
        const uint32_t length =
            header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
        std::vector<uint8_t> body(length);
        if (length == 0 || !ReadAll(body.data(), length, ms)) return {};
        return body;
    }
    // Whether the peer closes the connection within `ms`, whatever it sends before.
    bool ClosedByPeer(int ms = 5000) const {
        uint8_t buffer[256];
        for (;;) {
            pollfd ready{m_fd, POLLIN, 0};
            if (::poll(&ready, 1, ms) <= 0) return false;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
    }
    // Wakes a thread waiting in Accept, which then answers an invalid socket.
    void Shutdown() const { ::shutdown(m_fd, SHUT_RDWR); }

private:
    bool ReadAll(uint8_t* data, size_t size, int ms) const {
        size_t got = 0;
        while (got < size) {
            pollfd ready{m_fd, POLLIN, 0};
            if (::poll(&ready, 1, ms) <= 0) return false;
            const ssize_t n = ::recv(m_fd, data + got, size - got, 0);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    int m_fd;
};

}  // namespace mirelo::test

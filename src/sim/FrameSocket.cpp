/*
 * Moves length-prefixed frames over a Unix stream socket. Each frame is a four-byte little-endian
 * length that counts the kind byte and the payload, then the kind byte, then the payload, so a
 * 3-byte payload goes out as 8 bytes with length 4. Send writes without blocking and uses poll to
 * wait, up to one deadline for the whole frame. Receive reads the header and body under one shared
 * deadline, or blocks when none is given. Await is the poll loop that both use.
 */
#include "sim/FrameSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ByteReader.h"
#include "core/ByteWriter.h"

namespace mirelo::sim {

namespace {

constexpr size_t kHeaderBytes = 4;

}  // namespace

FrameSocket::FrameSocket(int fd, std::chrono::milliseconds sendTimeout)
    : m_fd(fd), m_sendTimeout(sendTimeout) {}

FrameSocket::~FrameSocket() { ::close(m_fd); }

std::unique_ptr<FrameSocket> FrameSocket::Connect(const std::filesystem::path& path,
                                                  std::chrono::milliseconds sendTimeout,
                                                  std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.empty() || text.size() >= sizeof address.sun_path) {
        error = "socket path too long or empty: " + text;
        return nullptr;
    }
    // The size check above leaves room for the terminating NUL copied here.
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    // Wrapping fd before connect lets the destructor close it when connect fails.
    auto socket = std::make_unique<FrameSocket>(fd, sendTimeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = text + ": " + std::strerror(errno);
        return nullptr;
    }
    return socket;
}

bool FrameSocket::Send(wire::FrameKind kind, std::span<const uint8_t> payload) {
    if (payload.size() + 1 > wire::kMaxFrameBytes) return false;
    ByteWriter frame;
    frame.Le32(static_cast<uint32_t>(payload.size() + 1)).U8(static_cast<uint8_t>(kind));
    frame.Append(payload);
    const std::vector<uint8_t>& bytes = frame.Bytes();
    // One deadline covers the whole frame, not each send call.
    const auto deadline = Clock::now() + m_sendTimeout;
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. MSG_DONTWAIT makes a
        // full buffer return EAGAIN, so the wait stays bounded by the deadline.
        const ssize_t n =
            ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Await(POLLOUT, deadline)) {
            continue;
        } else {
            // A frame cut short would garble every later one: the connection ends here.
            Shutdown();
            return false;
        }
    }
    return true;
}

bool FrameSocket::Receive(uint8_t& kind, std::vector<uint8_t>& payload,
                          std::chrono::milliseconds timeout) {
    const auto deadline = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
    uint8_t header[kHeaderBytes];
    if (!ReadAll(header, sizeof header, deadline)) return false;
    const uint32_t length = ByteReader(header).Le32();
    // Zero is refused because every frame holds at least its kind byte.
    if (length == 0 || length > wire::kMaxFrameBytes) return false;
    std::vector<uint8_t> body(length);
    if (!ReadAll(body.data(), body.size(), deadline)) return false;
    kind = body[0];
    payload.assign(body.begin() + 1, body.end());
    return true;
}

bool FrameSocket::ReadAll(uint8_t* data, size_t size, Clock::time_point deadline) {
    size_t got = 0;
    while (got < size) {
        // Without a deadline recv blocks. A Shutdown from another thread makes it return 0, which
        // ends the read.
        if (deadline != Clock::time_point::max() && !Await(POLLIN, deadline)) return false;
        const ssize_t n = ::recv(m_fd, data + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool FrameSocket::Await(short events, Clock::time_point deadline) const {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Time is cut to whole milliseconds, so less than one millisecond left counts as passed.
        if (left.count() <= 0) return false;
        pollfd ready{m_fd, events, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        return polled > 0;
    }
}

void FrameSocket::Shutdown() { ::shutdown(m_fd, SHUT_RDWR); }

}  // namespace mirelo::sim

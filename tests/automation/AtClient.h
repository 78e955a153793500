#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace mirelo::test {

// A TCP client of the AT server on 127.0.0.1. Sends whole commands; collects what arrives
// without blocking and hands it out line by line.
class AtClient {
public:
    // `receiveBuffer` (bytes, when not 0) caps the socket's receive buffer, so that a client
    // that stops reading soon leaves the sender's buffer full.
    explicit AtClient(uint16_t port, int receiveBuffer = 0)
        : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (receiveBuffer > 0) {
            ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected =
            ::connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~AtClient() { Close(); }
    AtClient(const AtClient&) = delete;
    AtClient& operator=(const AtClient&) = delete;

    bool Connected() const { return m_connected; }
    int Fd() const { return m_socket; }

    // Sends `text` in one piece: the server reads each receive as one command.
    bool Send(const std::string& text) {
        return ::send(m_socket, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }

    // Takes in whatever has arrived, without waiting.
    void Read() {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                m_pending.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got == 0) m_closed = true;
            return;
        }
    }

    // The next whole line, without its line feed.
    std::optional<std::string> TakeLine() {
        const size_t end = m_pending.find('\n', m_taken);
        if (end == std::string::npos) return std::nullopt;
        std::string line = m_pending.substr(m_taken, end - m_taken);
        m_taken = end + 1;
        if (m_taken * 2 > m_pending.size()) {  // drops what was taken, now and then
            m_pending.erase(0, m_taken);
            m_taken = 0;
        }
        return line;
    }

    bool HasLine() const { return m_pending.find('\n', m_taken) != std::string::npos; }
    // The server closed the connection (everything it sent before has been read).
    bool ClosedByServer() const { return m_closed; }
    // What arrived after the last whole line.
    std::string Rest() const { return m_pending.substr(m_taken); }

    void Close() {
        if (m_socket >= 0) ::close(m_socket);
        m_socket = -1;
    }

    // Closes with a reset instead of an orderly end: what arrived unread is dropped.
    void Reset() {
        const linger abort{1, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        Close();
    }

private:
    int m_socket;
    bool m_connected = false;
    bool m_closed = false;
    std::string m_pending;
    size_t m_taken = 0;  // the part of m_pending already handed out
};

}  // namespace mirelo::test

#include "automation/AtServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "automation/AtResult.h"
#include "core/EventBus.h"
#include "core/TextFormat.h"

namespace mirelo {

namespace {

constexpr size_t kReceiveBufferSize = 256;
// The longest reply line, line feed included.
constexpr size_t kMaxLineLength = 511;
constexpr int kThreadFailureExitCode = 3;

}  // namespace

CAtServer::CAtServer(EventLoop& loop, UserPrompts& prompts, WallClock& clock,
                     AtServerOptions options)
    : m_prompts(prompts), m_options(std::move(options)), m_log(clock), m_handOver(loop) {}

CAtServer::~CAtServer() { StopAtServer(); }

void CAtServer::StartAtServer(COTAUpdateToolDlg& target) {
    m_commands = std::make_unique<CAtCommands>(
        target, m_handOver, m_log, [this](const std::string& line) { SendAtReply(line); });
    // Without a listening socket the thread ends at once and the tool runs without automation.
    const std::string where = m_options.bindAddress + ":" + std::to_string(m_options.port);
    const std::string failure = Listen();
    if (failure.empty()) {
        PostLog("AT command server listening on " + m_options.bindAddress + ":" +
                    std::to_string(m_port) + ".",
                LOG_STATUS);
    } else {
        PostLog("AT command server could not listen on " + where + ": " + failure + ".", LOG_ERROR);
    }
    try {
        m_thread = std::thread([this] { AtServerThread(); });
    } catch (const std::system_error& error) {
        const std::string text = Format("%s failed with error %d: %s", "CreateThread",
                                        error.code().value(), error.code().message().c_str());
        m_prompts.ShowMessage(text, "Error", PromptIcon::None);
        std::exit(kThreadFailureExitCode);
    }
}

std::string CAtServer::Listen() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    const std::string port = std::to_string(m_options.port);
    addrinfo* found = nullptr;
    if (const int failed =
            ::getaddrinfo(m_options.bindAddress.c_str(), port.c_str(), &hints, &found)) {
        return ::gai_strerror(failed);
    }

    const int listener =
        ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    const int on = 1;
    // A restarted tool can listen again at once, while connections of its last run linger.
    bool listening = listener >= 0 &&
                     ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                     ::bind(listener, found->ai_addr, found->ai_addrlen) == 0 &&
                     ::listen(listener, SOMAXCONN) == 0;
    int failure = errno;
    ::freeaddrinfo(found);

    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (listening && ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        listening = false;
        failure = errno;
    }
    if (!listening) {
        if (listener >= 0) ::close(listener);
        return std::strerror(failure);
    }
    m_listenSocket = listener;
    m_port = ntohs(bound.sin_port);
    return {};
}

void CAtServer::AtServerThread() {
    while (m_listenSocket >= 0) {
        const int client = ::accept4(m_listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // A signal, or a client that gave up before it was accepted, is no failure of
            // the server.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::lock_guard lock(m_lock);
            ::close(m_listenSocket);
            m_listenSocket = -1;
            return;
        }
        // Each line goes out at once: progress lines must not wait for the client's
        // acknowledgement of the line before.
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (Publish(client)) {
            Serve(client);
            Unpublish();
        }
        // A client the server no longer reads is let go before the next one is accepted.
        ::close(client);
    }
}

void CAtServer::Serve(int client) {
    for (;;) {
        char buffer[kReceiveBufferSize] = {};
        const ssize_t received = ::recv(client, buffer, sizeof buffer, 0);
        if (received < 0 && errno == EINTR) continue;
        // The peer closed the connection, receiving failed, or the connection was shut down.
        if (received <= 0) return;

        // The text ends at the first zero byte; a receive that filled the whole buffer loses
        // its last byte.
        const size_t usable = std::min(static_cast<size_t>(received), kReceiveBufferSize - 1);
        std::string text(buffer, ::strnlen(buffer, usable));
        const bool quit = std::toupper(static_cast<unsigned char>(buffer[0])) == 'Q';
        const int result = m_commands->DispatchAtCommand(text);
        if (const auto reply = AtReplyFor(result, text)) SendAtReply(*reply);
        if (quit) return;
    }
}

bool CAtServer::Publish(int client) {
    std::lock_guard lock(m_lock);
    if (m_stopping) return false;
    m_client = client;
    return true;
}

void CAtServer::Unpublish() {
    std::lock_guard lock(m_lock);
    m_client = -1;
}

void CAtServer::SendAtReply(const std::string& line) {
    const std::string text = line.substr(0, kMaxLineLength - 1) + '\n';
    std::lock_guard lock(m_lock);
    if (m_client < 0) return;
    const ssize_t sent = ::send(m_client, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(text.size())) return;
    // Shut down for both directions: the server thread's receive ends, and it closes the
    // socket and waits for the next client.
    ::shutdown(m_client, SHUT_RDWR);
    m_client = -1;
}

void CAtServer::StopAtServer() {
    m_handOver.Cancel();
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
        if (m_listenSocket >= 0) ::shutdown(m_listenSocket, SHUT_RDWR);
        if (m_client >= 0) ::shutdown(m_client, SHUT_RDWR);
        m_client = -1;
    }
    if (m_thread.joinable()) m_thread.join();
}

}  // namespace mirelo

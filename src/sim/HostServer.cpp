/*
 * Serves host stacks over a Unix socket. An acceptor thread takes connections and posts each
 * socket to the loop, where State gives it an id and a reader thread. The reader posts every frame
 * back to the loop. The first frame must be a Hello that opens a host through the factory, and
 * each later one a Call run against that host and answered with an Answer frame, while the host's
 * reports go out as Report frames. A refused frame closes the connection, and when the reader ends
 * the client is erased, which deinitializes its host and joins the reader.
 */
#include "sim/HostServer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>

#include "sim/FrameSocket.h"

namespace mirelo::sim {

namespace {

// One connection and the host it was given.
struct Client {
    // Held by both the Client and the reader thread's lambda, so the socket outlives whichever
    // lets go first.
    std::shared_ptr<FrameSocket> socket;
    std::thread reader;
    std::string adapter;
    std::unique_ptr<MireloHost> host;
    bool closing = false;  // the connection is ending: later frames are not acted on

    // Deinitializes the host while the socket is still open. It then shuts the socket down so a
    // reader blocked in Receive returns, and joins it. Erasing a client or clearing the map
    // therefore waits for its reader.
    ~Client() {
        if (host) host->VornikBleHostDeinit();
        host.reset();
        socket->Shutdown();
        if (reader.joinable()) reader.join();
    }

    // Ends the connection; the reader thread then reports the client gone.
    void Close() {
        // Set before the shutdown so that frames the reader already posted, and reports the host
        // still raises, are ignored from here on.
        closing = true;
        socket->Shutdown();
    }
};

}  // namespace

struct HostServer::State : std::enable_shared_from_this<HostServer::State> {
    EventLoop& loop;
    HostFactory factory;
    std::map<uint64_t, std::unique_ptr<Client>> clients;
    // Ids start at 1 and only grow, so a task posted for an erased client finds no entry rather
    // than a newer client.
    uint64_t nextId = 1;

    State(EventLoop& l, HostFactory f) : loop(l), factory(std::move(f)) {}

    void Add(std::shared_ptr<FrameSocket> socket) {
        const uint64_t id = nextId++;
        auto client = std::make_unique<Client>();
        client->socket = socket;
        // The reader touches only the socket and the loop and holds the state weakly; every frame
        // is handled on the loop thread, and a task that runs after the state is gone does
        // nothing.
        client->reader = std::thread([weak = weak_from_this(), &loop = loop, id, socket] {
            uint8_t kind = 0;
            std::vector<uint8_t> payload;
            while (socket->Receive(kind, payload)) {
                loop.Post([weak, id, kind, payload = std::move(payload)] {
                    if (const auto state = weak.lock()) state->OnFrame(id, kind, payload);
                });
                // The payload was moved into the task; clearing gives the next Receive a known
                // empty buffer.
                payload.clear();
            }
            // Once Receive fails, erasing the entry runs ~Client on the loop thread.
            loop.Post([weak, id] {
                if (const auto state = weak.lock()) state->clients.erase(id);
            });
        });
        clients.emplace(id, std::move(client));
    }

    void OnFrame(uint64_t id, uint8_t kind, const std::vector<uint8_t>& payload) {
        const auto found = clients.find(id);
        // A missing id means the client was already erased; a closing client's queued frames are
        // dropped.
        if (found == clients.end() || found->second->closing) return;
        Client& client = *found->second;
        const bool handled =
            client.host ? OnCall(client, kind, payload) : OnHello(client, kind, payload);
        // A wrong frame kind, a malformed payload or a refused adapter ends the connection.
        if (!handled) client.Close();
    }

    bool OnHello(Client& client, uint8_t kind, const std::vector<uint8_t>& payload) {
        if (kind != static_cast<uint8_t>(wire::FrameKind::Hello)) return false;
        ByteReader in(payload);
        client.adapter = wire::GetString(in);
        if (!in.Ok() || in.Remaining() != 0) return false;
        // A null host refuses the client, but the Welcome with 0 and the reason is still sent
        // first; for adapter "hci1" the reason reads "no adapter hci1".
        client.host = factory(client.adapter);
        ByteWriter welcome;
        welcome.U8(client.host ? 1 : 0);
        wire::PutString(welcome, client.host ? "" : "no adapter " + client.adapter);
        client.socket->Send(wire::FrameKind::Welcome, welcome.Bytes());
        return client.host != nullptr;
    }

    bool OnCall(Client& client, uint8_t kind, const std::vector<uint8_t>& payload) {
        if (kind != static_cast<uint8_t>(wire::FrameKind::Call)) return false;
        ByteReader in(payload);
        // The sequence number goes first into the answer so the client can match the answer to its
        // call.
        const uint32_t sequence = in.Le32();
        const auto call = static_cast<wire::CallId>(in.U8());
        if (!in.Ok()) return false;
        ByteWriter answer;
        answer.Le32(sequence);
        MireloHost& host = *client.host;
        // Each report is encoded, then the host's record is released at once, then the copy is
        // sent unless the connection is closing. Reports raised during a call therefore go out
        // before that call's Answer.
        const HostReportSink sink = [&client, &host](uint32_t type, HostMessageContents contents) {
            const std::vector<uint8_t> report = wire::EncodeReport(type, contents);
            host.VornikBleHostFreeMessageContents(type, contents);
            if (!client.closing) client.socket->Send(wire::FrameKind::Report, report);
        };
        // An unknown call or malformed arguments send no answer and close the connection.
        if (!RunCall(host, call, in, sink, answer)) return false;
        client.socket->Send(wire::FrameKind::Answer, answer.Bytes());
        return true;
    }
};

HostServer::HostServer(EventLoop& loop, HostFactory factory)
    : m_state(std::make_shared<State>(loop, std::move(factory))) {}

std::unique_ptr<HostServer> HostServer::Start(EventLoop& loop, HostFactory factory,
                                              const std::filesystem::path& parent,
                                              std::string& error) {
    std::unique_ptr<HostServer> server(new HostServer(loop, std::move(factory)));
    std::string pattern = (parent / "mirelo-air-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in pattern's own buffer, so pattern then names the directory it
    // made.
    if (::mkdtemp(pattern.data()) == nullptr) {  // mkdtemp makes it with mode 0700
        error =
            "cannot make a private directory in " + parent.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    server->m_directory = pattern;
    server->m_socketPath = server->m_directory / kSocketName;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = server->m_socketPath.string();
    // sun_path must also hold the terminating NUL, hence >=; the memcpy copies it with size() + 1.
    if (path.size() >= sizeof address.sun_path) {
        error = "socket path too long: " + path;
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    server->m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Returning nullptr here destroys server, whose destructor closes a socket that was opened and
    // removes the directory.
    if (server->m_listenFd < 0 ||
        ::bind(server->m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0 ||
        ::listen(server->m_listenFd, SOMAXCONN) != 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    // The acceptor keeps a raw pointer; the destructor joins it before any member is destroyed.
    server->m_acceptor = std::thread([raw = server.get()] { raw->AcceptConnections(); });
    return server;
}

HostServer::~HostServer() {
    if (m_listenFd >= 0) {
        // Wakes the acceptor from accept(), which then fails and ends.
        ::shutdown(m_listenFd, SHUT_RDWR);
        if (m_acceptor.joinable()) m_acceptor.join();
        ::close(m_listenFd);
    }
    // Destroying each Client deinitializes its host and joins its reader, all on this thread.
    m_state->clients.clear();
    m_state.reset();
    std::error_code ignored;
    // Errors are ignored; after a failed mkdtemp m_directory is empty and nothing is removed.
    if (!m_directory.empty()) std::filesystem::remove_all(m_directory, ignored);
}

void HostServer::AcceptConnections() {
    EventLoop& loop = m_state->loop;
    const std::weak_ptr<State> weak = m_state;
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a connection aborted before it was taken is retried; any
            // other failure, such as the one the destructor's shutdown causes, ends the thread.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // The socket is made on this thread, but it is added to the client map on the loop thread,
        // where the map lives.
        loop.Post([weak, socket = std::make_shared<FrameSocket>(fd, kClientSendTimeout)] {
            if (const auto state = weak.lock()) state->Add(socket);
        });
    }
}

void HostServer::AdapterGone(const std::string& adapter) {
    for (const auto& [id, client] : m_state->clients) {
        // Only clients past a successful Hello that are not closing are told; their connections
        // stay open.
        if (client->host && !client->closing && client->adapter == adapter) {
            client->socket->Send(wire::FrameKind::AdapterGone, {});
        }
    }
}

size_t HostServer::ClientCount() const {
    size_t count = 0;
    // Connections still waiting for their Hello, or already refused, have no host and are not
    // counted.
    for (const auto& [id, client] : m_state->clients) count += client->host ? 1 : 0;
    return count;
}

}  // namespace mirelo::sim

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ble/MireloHost.h"
#include "core/ByteReader.h"
#include "core/ByteWriter.h"
#include "core/EventLoop.h"
#include "sim/HostWire.h"

namespace mirelo::sim {

// Serves host stacks of this process to other processes over a Unix stream socket in a
// private directory. A client's first frame names an adapter; the server opens a host for it
// with the factory, runs every call the client sends against that host on the loop thread and
// answers it, and forwards each of the host's reports (releasing the host's record at once).
// When a client goes away its host is stopped and destroyed, which ends its links. One thread
// accepts connections and one thread per client reads its frames; everything else, the hosts
// included, lives on the loop thread. Create, use and destroy the server on the loop thread.
class HostServer {
public:
    // The host for the adapter a client names; nullptr refuses the client.
    using HostFactory = std::function<std::unique_ptr<MireloHost>(const std::string& adapter)>;

    static constexpr const char* kSocketName = "host.sock";
    // A client that does not take a frame within this time has stopped reading; its
    // connection ends. Well below a client's answer timeout, so that one stuck client never
    // makes the others' calls time out while the loop waits on it.
    static constexpr std::chrono::milliseconds kClientSendTimeout{1000};

    // Makes a private directory (mode 0700) in `parent` and listens on kSocketName in it;
    // nullptr with the reason in `error`.
    static std::unique_ptr<HostServer> Start(EventLoop& loop, HostFactory factory,
                                             const std::filesystem::path& parent,
                                             std::string& error);
    // Stops every client's host, then removes the socket and its directory.
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    const std::filesystem::path& SocketPath() const { return m_socketPath; }
    // Tells every client of `adapter` that the adapter was pulled out.
    void AdapterGone(const std::string& adapter);
    // The clients that hold a host.
    size_t ClientCount() const;

private:
    struct State;

    HostServer(EventLoop& loop, HostFactory factory);
    void AcceptConnections();
    // Runs one call against `host` and writes its result and data to `answer`; false when the
    // call is unknown or its arguments are malformed.
    static bool RunCall(MireloHost& host, wire::CallId call, ByteReader& args,
                        const HostReportSink& sink, ByteWriter& answer);

    std::shared_ptr<State> m_state;  // posted tasks hold it weakly: none outlives the server
    std::filesystem::path m_directory;
    std::filesystem::path m_socketPath;
    int m_listenFd = -1;
    std::thread m_acceptor;
};

}  // namespace mirelo::sim

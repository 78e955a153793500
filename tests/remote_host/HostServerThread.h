#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/PollEventLoop.h"
#include "sim/HostServer.h"

namespace mirelo::test {

// A host server on a thread of its own, with its own loop, as the parent process runs it.
class HostServerThread {
public:
    using Factory = std::function<std::unique_ptr<MireloHost>(EventLoop&, const std::string&)>;

    HostServerThread(Factory factory, const std::filesystem::path& parent) {
        std::promise<void> started;
        m_thread = std::thread([&, factory = std::move(factory)] {
            PollEventLoop loop;
            m_loop = &loop;
            std::string error;
            auto server = sim::HostServer::Start(
                loop,
                [&loop, factory](const std::string& adapter) { return factory(loop, adapter); },
                parent, error);
            m_server = server.get();
            m_error = error;
            started.set_value();
            if (server) loop.RunUntil([this] { return m_stopping; });
            server.reset();
        });
        started.get_future().wait();
        if (!m_server) {
            m_thread.join();
            ADD_FAILURE() << m_error;
        }
    }
    ~HostServerThread() { Stop(); }
    HostServerThread(const HostServerThread&) = delete;
    HostServerThread& operator=(const HostServerThread&) = delete;

    std::filesystem::path SocketPath() const { return m_server ? m_server->SocketPath() : ""; }

    // Runs `task` on the server's loop thread and waits for it.
    void Invoke(const std::function<void(sim::HostServer&)>& task) {
        ASSERT_TRUE(m_server);
        m_loop->InvokeAndWait([&] { task(*m_server); });
    }

    // Destroys the server, as a parent process that ends does, and ends the thread.
    void Stop() {
        if (!m_thread.joinable()) return;
        m_loop->Post([this] { m_stopping = true; });
        m_thread.join();
        m_server = nullptr;
    }

private:
    std::thread m_thread;
    EventLoop* m_loop = nullptr;
    sim::HostServer* m_server = nullptr;
    std::string m_error;
    bool m_stopping = false;  // on the server's thread
};

// Runs `loop` until `done` holds, at most `ms` of real time; answers `done()`.
inline bool RunFor(EventLoop& loop, const std::function<bool()>& done, uint32_t ms = 5000) {
    constexpr uint32_t kDeadlineTimer = 0xDEAD;
    bool late = false;
    loop.SetTimer(kDeadlineTimer, ms, [&] { late = true; });
    loop.RunUntil([&] { return done() || late; });
    loop.KillTimer(kDeadlineTimer);
    return done();
}

}  // namespace mirelo::test

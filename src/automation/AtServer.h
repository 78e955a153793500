#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/AutomationServer.h"
#include "automation/AtCommands.h"
#include "automation/AutomationLog.h"
#include "automation/LoopHandOver.h"
#include "core/EventLoop.h"
#include "core/UserPrompts.h"
#include "core/WallClock.h"

namespace mirelo {

// Where the AT server listens.
struct AtServerOptions {
    uint16_t port = 27015;  // 0: a free port the system chooses
    // An IPv4 address; "0.0.0.0" for all local addresses. The server has no authentication,
    // so by default only programs on this computer reach it.
    std::string bindAddress = "127.0.0.1";
};

// The AT command server: a TCP server on a thread of its own that serves one client at a
// time. Each receive is one command (no line framing); its reply and the controller's
// progress and outcome lines go back on the same connection, each ending in a line feed.
// There is no authentication: whoever reaches the port drives the tool.
class CAtServer : public IAutomationServer {
public:
    CAtServer(EventLoop& loop, UserPrompts& prompts, WallClock& clock,
              AtServerOptions options = {});
    // Stops the server thread if it still runs.
    ~CAtServer() override;
    CAtServer(const CAtServer&) = delete;
    CAtServer& operator=(const CAtServer&) = delete;

    // Listens and starts the server thread; the status log says where it listens, or why it
    // could not (the tool then runs without automation). When the thread cannot be created, says so
    // in a message box and ends the process with exit code 3.
    void StartAtServer(COTAUpdateToolDlg& target) override;
    void StopAtServer() override;
    // Sends `line` and a line feed whole, without waiting: a client that cannot take the
    // whole line at once (it stopped reading) has its connection closed.
    void SendAtReply(const std::string& line) override;

    // The port listened on (the chosen one when the options asked for 0); 0 when not
    // listening.
    uint16_t Port() const { return m_port; }

private:
    // Opens the listening socket; when any step fails there is none, and the answer is why.
    std::string Listen();
    void AtServerThread();
    // Serves one client until it leaves or sends a text beginning with "Q".
    void Serve(int client);
    // Makes `client` the connection replies go to; false when the server is stopping.
    bool Publish(int client);
    void Unpublish();

    UserPrompts& m_prompts;
    AtServerOptions m_options;
    CAutomationLog m_log;
    CLoopHandOver m_handOver;
    std::unique_ptr<CAtCommands> m_commands;

    uint16_t m_port = 0;
    std::thread m_thread;

    // Serialises the sends, and guards the sockets while the server thread runs: only that
    // thread closes them, StopAtServer only shuts them down to wake it.
    std::mutex m_lock;
    int m_listenSocket = -1;
    int m_client = -1;  // the connection replies go to; -1 for none
    bool m_stopping = false;
};

}  // namespace mirelo

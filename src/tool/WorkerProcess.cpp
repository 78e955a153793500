/*
 * Spawns a child process over three pipes and turns its output into lines delivered on the event
 * loop. The constructor makes the pipes and starts the child. Two reader threads split stdout and
 * stderr into lines and post them through a shared Sink, so lines that arrive after the object is
 * gone are dropped. Send writes to the child's stdin, and Reap checks for its exit without
 * blocking. The destructor kills and waits for a running child, closes stdin and joins the readers
 * before it marks the Sink dead.
 */
#include "tool/WorkerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace mirelo {

WorkerProcess::WorkerProcess(EventLoop& loop, const std::string& program,
                             const std::vector<std::string>& argv, LineHandler onLine)
    : m_loop(loop), m_sink(std::make_shared<Sink>(Sink{std::move(onLine)})) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps every pipe end out of the child except the three copies that dup2 places on
    // its standard descriptors, since those copies do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) {
        m_startError = std::strerror(errno);
        return;
    }
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        m_startError = std::strerror(errno);
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Process group 0 puts the child in a new group of its own. SETSIGDEF returns SIGINT, SIGTERM
    // and SIGPIPE to their defaults in the child, so if the parent ignores them, that does not
    // carry over.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int failed =
        ::posix_spawn(&m_pid, program.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (failed != 0) {
        m_pid = -1;
        m_startError = std::strerror(failed);
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return;
    }
    m_inFd = in[1];
    m_readers.emplace_back([this, fd = out[0]] { Read(fd, false); });
    m_readers.emplace_back([this, fd = err[0]] { Read(fd, true); });
}

WorkerProcess::~WorkerProcess() {
    if (Running()) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        // Retries on EINTR so that the killed child is reaped before the reader threads are
        // joined.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (m_inFd >= 0) ::close(m_inFd);
    for (std::thread& reader : m_readers) reader.join();
    // Lines still posted find no handler.
    m_sink->alive = false;
}

void WorkerProcess::Read(int fd, bool error) {
    std::string partial;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        partial.append(chunk, static_cast<size_t>(got));
        // Each complete line is posted without its newline, and an unfinished tail stays in
        // partial; a chunk "a\nb" posts "a" and keeps "b".
        for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
            m_loop.Post([sink = m_sink, error, line = partial.substr(0, end)] {
                if (sink->alive) sink->onLine(error, line);
            });
            partial.erase(0, end + 1);
        }
    }
    ::close(fd);
    // The last unterminated text is posted together with the pipe count, so Drained turns true
    // only after both pipes' final lines have reached the handler, in loop order.
    m_loop.Post([sink = m_sink, error, rest = std::move(partial)] {
        if (!sink->alive) return;
        if (!rest.empty()) sink->onLine(error, rest);
        ++sink->closedPipes;
    });
}

bool WorkerProcess::Send(const std::string& text) {
    if (m_inFd < 0) return false;
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t wrote = ::write(m_inFd, text.data() + sent, text.size() - sent);
        if (wrote < 0 && errno == EINTR) continue;
        // A write that returns zero or fails, such as when the child has closed its stdin, ends
        // Send with false.
        if (wrote <= 0) return false;
        sent += static_cast<size_t>(wrote);
    }
    return true;
}

void WorkerProcess::Signal(int signal) {
    if (Running()) ::kill(m_pid, signal);
}

std::optional<int> WorkerProcess::Reap() {
    // Once a status is stored, or if the child never started, this answers without waiting again;
    // WNOHANG leaves the status unset while the child runs.
    if (m_status || m_pid <= 0) return m_status;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = status;
    return m_status;
}

}  // namespace mirelo

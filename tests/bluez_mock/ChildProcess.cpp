/*
 * Runs a program through fork and execve with its standard output and error going into two pipes,
 * gathers what they carry into two strings, and reaps the program through a pidfd. The constructor
 * builds the argument and environment arrays before forking. ReadUntil calls Pump until a
 * predicate on the gathered text holds, both pipes have closed or the deadline passes. Wait first
 * drains the output, then lets Reap poll the pidfd and call waitpid once, caching the status. Stop
 * sends SIGTERM and then SIGKILL, and the destructor calls it before closing the descriptors that
 * are still open.
 */
#include "bluez_mock/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace mirelo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Gives the milliseconds left until `deadline`, clamped to 0 once it has passed, so one value
// serves both as a poll timeout and as the stop test; a deadline 1.5 s away gives 1500.
int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Everything the child needs is made before the fork: after it, only exec-safe calls.
    std::vector<std::string> environment;
    // An inherited variable is kept unless Options names it; its name is the text before the first
    // '=', so "PATH=/usr/bin" is looked up as "PATH".
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!options.environment.count(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    // The overrides are appended after the kept variables, so each overridden name appears exactly
    // once.
    for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    // envp and args point into `environment` and `argv`, which must stay alive until execve; the
    // child gets its copies of them through fork.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const char* directory =
        options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();

    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    // The pipe ends were opened with O_CLOEXEC, so the originals close at exec, while the dup2
    // copies on descriptors 1 and 2 do not carry the flag and survive.
    if (m_pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // A failed chdir or execve ends the child with 127, which Wait then reports as an ordinary
        // exit code 127.
        if (directory && ::chdir(directory) != 0) ::_exit(127);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    m_outFd = out[0];
    m_errFd = err[0];
    // The pidfd becomes readable when the child ends, which lets Reap wait with a timeout through
    // poll instead of blocking in waitpid.
    m_pidFd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
}

ChildProcess::~ChildProcess() {
    Stop();
    // Descriptors already closed by Pump hold -1 and are skipped.
    for (int fd : {m_outFd, m_errFd, m_pidFd}) {
        if (fd >= 0) ::close(fd);
    }
}

void ChildProcess::Pump(int timeoutMs) {
    pollfd fds[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
    // A timeout or a poll error leaves nothing to read this round.
    if (::poll(fds, 2, timeoutMs) <= 0) return;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        // POLLHUP is handled too, so a pipe whose writer has gone is read once more, gets 0 and is
        // closed.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        int& fd = i == 0 ? m_outFd : m_errFd;
        // End of file or a read error closes this side and stores -1; poll ignores negative
        // descriptors, so later calls watch only the other pipe.
        if (n <= 0) {
            ::close(fd);
            fd = -1;
        } else {
            (i == 0 ? m_out : m_err).append(buffer, static_cast<size_t>(n));
        }
    }
}

bool ChildProcess::ReadUntil(
    const std::function<bool(const std::string&, const std::string&)>& done, uint32_t timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done(m_out, m_err)) {
        // With both pipes closed, no more output can arrive to make `done` hold.
        if ((m_outFd < 0 && m_errFd < 0) || RemainingMs(deadline) == 0) return false;
        Pump(RemainingMs(deadline));
    }
    return true;
}

std::optional<int> ChildProcess::Reap(uint32_t timeoutMs) {
    // The cached status makes repeated calls, and Stop, return without a second waitpid.
    if (m_status) return m_status;
    if (m_pid < 0) return std::nullopt;
    pollfd fd{m_pidFd, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(timeoutMs)) <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(m_pid, &status, 0) != m_pid) return std::nullopt;
    // Setting m_pid to -1 marks the child as reaped, so Stop and Reap leave it alone.
    m_pid = -1;
    m_status = status;
    return m_status;
}

std::optional<int> ChildProcess::Wait(uint32_t timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The output ends when the program does (or closes it); read it all first.
    ReadUntil([](const std::string&, const std::string&) { return false; }, timeoutMs);
    // Reaping gets whatever remains of the same budget, so Wait as a whole stays within
    // `timeoutMs`.
    const auto status = Reap(static_cast<uint32_t>(RemainingMs(deadline)));
    if (!status) {
        Stop();
        return std::nullopt;
    }
    // A program ended by a signal gives no exit code.
    if (!WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
}

void ChildProcess::Stop() {
    // Nothing to do once the child has been reaped or was never started.
    if (m_pid < 0 || m_status) return;
    ::kill(m_pid, SIGTERM);
    if (!Reap(3000)) {
        ::kill(m_pid, SIGKILL);
        Reap(3000);
    }
}

}  // namespace mirelo::test

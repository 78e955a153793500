#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mirelo::test {

// A program run by a test, with its standard output and error read through pipes. It is
// ended with SIGTERM (then SIGKILL) when the object goes, so that nothing is left running.
class ChildProcess {
public:
    struct Options {
        std::map<std::string, std::string> environment;  // added to the test's own
        std::filesystem::path workingDirectory;          // empty: the test's own
    };

    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads the output until `done(stdout, stderr)` holds, the program ends its output or
    // `timeoutMs` pass; answers whether `done` holds.
    bool ReadUntil(const std::function<bool(const std::string&, const std::string&)>& done,
                   uint32_t timeoutMs);
    // Waits up to `timeoutMs` for the program to end; its exit code, or nothing when it was
    // still running (it is then ended) or was ended by a signal.
    std::optional<int> Wait(uint32_t timeoutMs);
    // Ends the program: SIGTERM, and SIGKILL when it has not ended after a while.
    void Stop();

    pid_t Pid() const { return m_pid; }
    const std::string& Out() const { return m_out; }
    const std::string& Err() const { return m_err; }

private:
    // Reads what is there on the pipes, waiting at most `timeoutMs` for something.
    void Pump(int timeoutMs);
    std::optional<int> Reap(uint32_t timeoutMs);

    pid_t m_pid = -1;
    int m_pidFd = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    std::string m_out;
    std::string m_err;
    std::optional<int> m_status;  // the exit status once reaped
};

}  // namespace mirelo::test

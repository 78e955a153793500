#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/EventLoop.h"

namespace mirelo {

// A child process of the tool with pipes on its standard input, output and error. A thread per
// output pipe posts each line to the loop; the child runs in a process group of its own, so
// that a terminal's SIGINT reaches its parent only, which passes it on. Whatever still runs
// when the object goes is killed and waited for.
class WorkerProcess {
public:
    // A line of the child's output (`error`: of its standard error), on the loop's thread.
    using LineHandler = std::function<void(bool error, const std::string& line)>;

    // Starts `program` with `argv` (argv[0] included); StartError() says why it did not start.
    WorkerProcess(EventLoop& loop, const std::string& program, const std::vector<std::string>& argv,
                  LineHandler onLine);
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    // Writes `text` to the child's standard input; false when the child no longer reads it.
    bool Send(const std::string& text);
    void Signal(int signal);
    // Reaps the child once it has ended; its wait status, or none while it runs.
    std::optional<int> Reap();
    bool Running() const { return m_pid > 0 && !m_status; }
    // Whether both output pipes reached their end and every line was handed on.
    bool Drained() const { return m_sink->closedPipes == 2; }
    // Why the child could not be started; empty when it was.
    const std::string& StartError() const { return m_startError; }

private:
    struct Sink {
        LineHandler onLine;
        int closedPipes = 0;  // on the loop's thread
        bool alive = true;
    };

    void Read(int fd, bool error);

    EventLoop& m_loop;
    std::shared_ptr<Sink> m_sink;
    pid_t m_pid = -1;
    int m_inFd = -1;
    std::optional<int> m_status;
    std::string m_startError;
    std::vector<std::thread> m_readers;
};

}  // namespace mirelo

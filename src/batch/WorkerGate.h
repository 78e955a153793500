#pragma once

#include <cstdint>
#include <string>

#include "batch/BatchEvents.h"
#include "batch/BatchGate.h"

namespace mirelo {

// The gate of a worker process of a batch: it asks its coordinator through a JSON line among
// its events on stdout (unit_ask) and reads the one-line answer on stdin, and tells each
// unit's state (unit_state). A coordinator that does not answer within the bounded wait, or
// whose pipe closed, is taken as a stop: the worker takes no more units.
class WorkerGate : public BatchGate {
public:
    static constexpr uint32_t kAnswerTimeoutMs = 10000;

    WorkerGate(BatchEvents& events, int answerFd) : m_events(events), m_fd(answerFd) {}

    Answer Ask(const std::string& address, const std::string& name) override;
    void Ended(const std::string& address, const std::string& state, bool held) override;

    // The answer line that stands for `answer`, as the coordinator writes it.
    static std::string AnswerLine(const Answer& answer);
    // The answer an answer line stands for; Stop for a line it does not know.
    static Answer ParseAnswer(const std::string& line);

private:
    // The next line on the answer pipe; empty when none came in time or the pipe closed.
    std::string ReadLine();

    BatchEvents& m_events;
    int m_fd;
    std::string m_buffer;
    bool m_closed = false;
};

}  // namespace mirelo

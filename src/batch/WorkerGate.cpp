/*
 * Carries a batch worker's side of an ask-and-answer exchange with its coordinator. Ask emits a
 * unit_ask event, then blocks in ReadLine for one line from the answer descriptor, which
 * ParseAnswer turns into an Answer; Ended only emits unit_state. ReadLine keeps any bytes after
 * the first newline in m_buffer for the next call. AnswerLine and ParseAnswer share kAnswerNames,
 * so a Take line with an attempt of at least 1 parses back to the same answer.
 */
#include "batch/WorkerGate.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

namespace mirelo {

namespace {

using Kind = BatchGate::Answer::Kind;

constexpr std::pair<Kind, const char*> kAnswerNames[] = {
    {Kind::Take, "take"}, {Kind::Later, "later"}, {Kind::Settled, "settled"}, {Kind::Stop, "stop"}};

}  // namespace

BatchGate::Answer WorkerGate::Ask(const std::string& address, const std::string& name) {
    m_events.Emit("unit_ask", {{"address", address}, {"name", name}});
    return ParseAnswer(ReadLine());
}

void WorkerGate::Ended(const std::string& address, const std::string& state, bool held) {
    m_events.Emit("unit_state", {{"address", address}, {"state", state}, {"held", held}});
}

std::string WorkerGate::AnswerLine(const Answer& answer) {
    nlohmann::json line{{"answer", "stop"}};
    for (const auto& [kind, name] : kAnswerNames) {
        if (kind == answer.kind) line["answer"] = name;
    }
    if (answer.kind == Kind::Take) line["attempt"] = answer.attempt;
    return line.dump() + "\n";
}

BatchGate::Answer WorkerGate::ParseAnswer(const std::string& line) {
    Answer answer;
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object() || !json.contains("answer") || !json["answer"].is_string()) {
        return answer;
    }
    for (const auto& [kind, name] : kAnswerNames) {
        if (json["answer"] == name) answer.kind = kind;
    }
    if (answer.kind == Kind::Take) {
        // A missing attempt reads as 0 and, like any value below 1, turns the whole answer back to
        // the default, so a take never comes out without a usable attempt.
        const auto attempt = json.value("attempt", 0);
        if (attempt < 1) return Answer{};
        answer.attempt = attempt;
    }
    return answer;
}

std::string WorkerGate::ReadLine() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
    size_t end;
    // `end` is set by each test of the loop condition, so it is defined even when the pipe was
    // already closed and the body never runs.
    while ((end = m_buffer.find('\n')) == std::string::npos && !m_closed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // The limit covers the whole line, not each read: after a 4 s wait for a partial line,
        // only 6 s remain for the rest.
        if (left <= 0) return "";
        pollfd fd{m_fd, POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return "";
        char chunk[512];
        const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // End of file or a read error closes the pipe for good; later calls return only lines
        // already buffered, and a tail without a newline is never returned.
        if (got <= 0) {
            m_closed = true;
            break;
        }
        m_buffer.append(chunk, static_cast<size_t>(got));
    }
    if (end == std::string::npos) return "";
    std::string line = m_buffer.substr(0, end);
    m_buffer.erase(0, end + 1);
    return line;
}

}  // namespace mirelo

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/HostWire.h"

namespace mirelo::sim {

// One end of a Unix stream socket that carries the frames of HostWire. One thread sends and
// one thread receives; Shutdown may come from any thread.
class FrameSocket {
public:
    // Takes over `fd`, a connected stream socket. A frame that the peer does not take whole
    // within `sendTimeout` ends the connection: a stuck peer never holds the sender longer.
    FrameSocket(int fd, std::chrono::milliseconds sendTimeout);
    ~FrameSocket();
    FrameSocket(const FrameSocket&) = delete;
    FrameSocket& operator=(const FrameSocket&) = delete;

    // Connects to the socket at `path`; nullptr with the reason in `error`.
    static std::unique_ptr<FrameSocket> Connect(const std::filesystem::path& path,
                                                std::chrono::milliseconds sendTimeout,
                                                std::string& error);

    // Sends one whole frame; false when the peer is gone or did not take it in time.
    bool Send(wire::FrameKind kind, std::span<const uint8_t> payload);
    // Waits for the next frame, at most `timeout` when one is given; false at the peer's end,
    // on an error, when the time is up, or for a frame longer than wire::kMaxFrameBytes.
    bool Receive(uint8_t& kind, std::vector<uint8_t>& payload,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());
    // Ends both directions: a Receive waiting on another thread returns false.
    void Shutdown();

private:
    using Clock = std::chrono::steady_clock;

    // Reads exactly `size` bytes, waiting until `deadline` when one is set.
    bool ReadAll(uint8_t* data, size_t size, Clock::time_point deadline);
    // Waits until the socket is ready for `events`; false when the deadline passed first.
    bool Await(short events, Clock::time_point deadline) const;

    int m_fd;
    const std::chrono::milliseconds m_sendTimeout;
};

}  // namespace mirelo::sim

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
    // A send that the peer does not take within this time ends the connection: a stuck peer
    // never holds the sender.
    static constexpr std::chrono::milliseconds kSendTimeout{5000};

    // Takes over `fd`, a connected stream socket.
    explicit FrameSocket(int fd);
    ~FrameSocket();
    FrameSocket(const FrameSocket&) = delete;
    FrameSocket& operator=(const FrameSocket&) = delete;

    // Connects to the socket at `path`; nullptr with the reason in `error`.
    static std::unique_ptr<FrameSocket> Connect(const std::filesystem::path& path,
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
    // Reads exactly `size` bytes, waiting until `deadline` when one is set.
    bool ReadAll(uint8_t* data, size_t size, std::chrono::steady_clock::time_point deadline);

    int m_fd;
};

}  // namespace mirelo::sim

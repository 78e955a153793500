#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/VmUpgradeSettings.h"

namespace mirelo::sim {

// The image data a VM-upgrade device pulls in one transfer: its data requests, which follow a
// request plan and then ask for the rest of the image, and the bytes received for them.
class VmUpgradeTransfer {
public:
    using Request = VmUpgradeSettings::Request;

    explicit VmUpgradeTransfer(std::vector<Request> plan);

    // Starts over: nothing received, the plan from its first request.
    void Reset();

    // Opens the next request: the plan's next one, or, once the plan is used up, one for the
    // rest of the image. Answers it; its index is RequestCount() - 1.
    Request NextRequest();
    size_t RequestCount() const { return m_requests.size(); }

    // Whether `size` more bytes fit into the open request.
    bool Fits(size_t size) const;
    void Store(std::span<const uint8_t> bytes);
    // Whether the open request has all the bytes it asked for.
    bool RequestFulfilled() const;

    // The host did not take request `index`: it is no longer part of what was asked for.
    // True when it is the open request, came from the plan and has no bytes yet, so that the
    // next one may be asked for.
    bool Refuse(size_t index);

    const std::vector<uint8_t>& Received() const { return m_received; }
    uint32_t Chunks() const { return m_chunks; }
    // The bytes of `image` that the requests not refused named, in order. A start offset
    // counts from where the previous request's data ended.
    std::vector<uint8_t> AskedFor(const std::vector<uint8_t>& image) const;

private:
    struct Asked {
        Request request;
        bool fromPlan = false;
        bool refused = false;
    };
    static constexpr uint32_t kUntilEnd = 0xFFFFFFFF;  // left in a request for the rest

    std::vector<Request> m_plan;
    size_t m_planIndex = 0;
    std::vector<Asked> m_requests;
    uint32_t m_left = 0;        // bytes still due for the open request
    size_t m_requestStart = 0;  // m_received's size when the open request went out
    std::vector<uint8_t> m_received;
    uint32_t m_chunks = 0;
};

}  // namespace mirelo::sim

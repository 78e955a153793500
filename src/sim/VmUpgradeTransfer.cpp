/*
 * Tracks one transfer against a request plan. NextRequest opens a request and resets the
 * per-request counters m_left and m_requestStart. Fits, Store and RequestFulfilled measure
 * incoming bytes against that open request, and Refuse marks any request as not taken. AskedFor
 * replays the unrefused requests over an image.
 */
#include "sim/VmUpgradeTransfer.h"

#include <algorithm>
#include <utility>

namespace mirelo::sim {

VmUpgradeTransfer::VmUpgradeTransfer(std::vector<Request> plan) : m_plan(std::move(plan)) {}

void VmUpgradeTransfer::Reset() {
    m_planIndex = 0;
    m_requests.clear();
    m_left = 0;
    m_requestStart = 0;
    m_received.clear();
    m_chunks = 0;
}

VmUpgradeTransfer::Request VmUpgradeTransfer::NextRequest() {
    Asked asked;
    asked.fromPlan = m_planIndex < m_plan.size();
    if (asked.fromPlan) asked.request = m_plan[m_planIndex++];
    m_requests.push_back(asked);
    // A zero byte count asks for the rest of the image: m_left becomes kUntilEnd, which Store
    // never lowers, so RequestFulfilled stays false for that request.
    m_left = asked.request.bytes == 0 ? kUntilEnd : asked.request.bytes;
    m_requestStart = m_received.size();
    return asked.request;
}

bool VmUpgradeTransfer::Fits(size_t size) const { return size <= m_left; }

void VmUpgradeTransfer::Store(std::span<const uint8_t> bytes) {
    m_received.insert(m_received.end(), bytes.begin(), bytes.end());
    ++m_chunks;
    if (m_left != kUntilEnd) m_left -= static_cast<uint32_t>(bytes.size());
}

bool VmUpgradeTransfer::RequestFulfilled() const { return m_left == 0; }

bool VmUpgradeTransfer::Refuse(size_t index) {
    Asked& asked = m_requests.at(index);
    asked.refused = true;
    // True only for the open, planned request with nothing stored since it went out; with two
    // requests, refusing index 0 gives false.
    return index + 1 == m_requests.size() && asked.fromPlan && m_received.size() == m_requestStart;
}

std::vector<uint8_t> VmUpgradeTransfer::AskedFor(const std::vector<uint8_t>& image) const {
    std::vector<uint8_t> asked;
    size_t position = 0;
    for (const Asked& item : m_requests) {
        if (item.refused) continue;
        // Offsets count from the previous unrefused request's end and are clamped to the image: on
        // 100 bytes, {10, 20} then {0, 0} give bytes 10–30 and 30–100.
        const size_t start = std::min(image.size(), position + item.request.offset);
        const size_t end = item.request.bytes == 0
                               ? image.size()
                               : std::min(image.size(), start + item.request.bytes);
        asked.insert(asked.end(), image.begin() + static_cast<ptrdiff_t>(start),
                     image.begin() + static_cast<ptrdiff_t>(end));
        position = end;
    }
    return asked;
}

}  // namespace mirelo::sim

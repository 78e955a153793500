/*
 * Times the wait for a device's GATT objects. Start sets both the origin and the last change,
 * Changed moves only the last change, and Judge compares `now` against both.
 */
#include "bluez/GattSettle.h"

namespace mirelo::bluez {

GattSettle::GattSettle(uint32_t quietMs, uint32_t maxWaitMs)
    : m_quietMs(quietMs), m_maxWaitMs(maxWaitMs) {}

void GattSettle::Start(uint64_t now) {
    m_start = now;
    m_lastChange = now;
}

void GattSettle::Changed(uint64_t now) {
    // Changes before Start are ignored, since Start resets the last change anyway.
    if (m_start) m_lastChange = now;
}

GattSettle::Verdict GattSettle::Judge(uint64_t now, bool complete) const {
    if (!m_start) return Verdict::Wait;
    if (complete && now >= m_lastChange + m_quietMs) return Verdict::Stable;
    if (now >= *m_start + m_maxWaitMs) return Verdict::GaveUp;
    return Verdict::Wait;
}

}  // namespace mirelo::bluez

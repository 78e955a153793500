#pragma once

#include <cstdint>
#include <optional>

namespace mirelo::bluez {

// Decides when a device's GATT objects can be taken as its database. bluetoothd may set
// ServicesResolved before it has exported every object, so the objects are read again at that
// moment and followed as they come and go: the set counts once it is complete and has not
// changed for a quiet time. A set that does not settle within the longest wait is given up.
class GattSettle {
public:
    enum class Verdict { Wait, Stable, GaveUp };

    GattSettle(uint32_t quietMs, uint32_t maxWaitMs);

    // ServicesResolved is true and the objects have been read again, at `now`.
    void Start(uint64_t now);
    // An object below the device came or went at `now`; counts only after Start.
    void Changed(uint64_t now);
    bool Started() const { return m_start.has_value(); }

    // The verdict at `now` for a set that is `complete` (or not): Wait before Start.
    Verdict Judge(uint64_t now, bool complete) const;

private:
    uint32_t m_quietMs;
    uint32_t m_maxWaitMs;
    std::optional<uint64_t> m_start;
    uint64_t m_lastChange = 0;
};

}  // namespace mirelo::bluez

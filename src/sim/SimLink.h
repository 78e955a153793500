#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "ble/HostReports.h"
#include "sim/AttributeTable.h"
#include "sim/PeripheralConfig.h"

namespace mirelo::sim {

class SimHost;
class SimPeripheral;

// One link between a simulated host and a device, from the connection until the host has
// reported its end.
struct SimLink {
    enum class State {
        Up,
        Lost,    // the device is gone; the host notices at the supervision timeout
        Closed,  // ended; the Disconnected report is on its way
    };

    // A bonding under way.
    struct Pairing {
        Security method = Security::None;
        uint32_t passkey = 0;
        uint64_t attempt = 0;  // tells a late answer of an earlier attempt from the current one
    };

    uint32_t id = 0;
    SimHost* host = nullptr;  // the host that holds the link
    SimPeripheral* peripheral = nullptr;
    State state = State::Up;
    // The device's database as it was when the link came up.
    AttributeTable table;
    uint16_t interval = 24;  // units of 1.25 ms
    // Loop time of a connection event: the link's events come every period from it on. Set
    // at the connection, where new parameters take effect and where the stretch changes.
    double anchorMs = 0;
    double speed = 1.0;    // the host's time scale; 0: no link latency
    double stretch = 1.0;  // how much the adapter's shared air spreads the events out
    uint16_t slaveLatency = 0;
    uint16_t supervisionTimeout = 500;  // units of 10 ms
    bool encrypted = false;
    std::map<uint16_t, uint16_t> cccdValues;  // by value handle
    std::optional<Pairing> pairing;
    std::map<uint16_t, ConnParamUpdateRequest> paramRequests;  // the device's, by request id
    // Everything on a link arrives in the order it was sent: nothing is due before this.
    uint64_t lastDue = 0;
    // Bumped to drop the answers still on their way (a cancel, a lost link).
    uint64_t generation = 0;

    // Milliseconds from one connection event to the next: the interval, scaled by the speed
    // and stretched by the adapter's air.
    double PeriodMs() const { return interval * 1.25 * speed * stretch; }
    // The loop time of the `events`-th connection event after `now`: what is queued at `now`
    // goes out at the first, its answer comes at the second. `now` itself at speed 0.
    double EventAt(double now, double events) const;
    // From the event at or last before `now` on, the events come `stretch` times the
    // unstretched period apart.
    void Restretch(double now, double newStretch);
};

}  // namespace mirelo::sim

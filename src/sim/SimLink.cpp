#include "sim/SimLink.h"

#include <cmath>

namespace mirelo::sim {

double SimLink::EventAt(double now, double events) const {
    const double period = PeriodMs();
    if (period <= 0) return now;
    // The event at or last before now (a hair below an event's time is that event), then
    // `events` more.
    const double passed = std::floor((now - anchorMs) / period + 1e-6);
    return anchorMs + (passed + events) * period;
}

void SimLink::Restretch(double now, double newStretch) {
    anchorMs = EventAt(now, 0);
    stretch = newStretch;
}

}  // namespace mirelo::sim

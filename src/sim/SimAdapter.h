#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "sim/PairingStore.h"
#include "sim/SimLink.h"

namespace mirelo::sim {

// One simulated controller, with what all host stacks on it share: its pairing store, its
// link budget and its air.
//
// The air: every link has a connection event every interval (7.5 ms at the tool's interval);
// what is queued goes out at the next event and its answer comes at the one after, so an
// acknowledged write takes two events (15 ms). Each event of each link takes the adapter's
// airtime whether it carries data or not, so every link that is up counts as busy, from its
// connection until it ends (a lost link keeps its events until the supervision timeout). The
// adapter carries the events of `airtimeLinks` links at the full rate; with n > airtimeLinks links
// up, every link's events come n / airtimeLinks times the interval apart. n links then make at most
// min(n, airtimeLinks) links' worth of exchanges: more links are never faster than the air allows.
// A change of n takes effect from each link's latest event on; exchanges already under way keep
// their timing.
class SimAdapter {
public:
    static constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

    // `airtimeLinks` is at least 1.
    SimAdapter(size_t linkLimit, size_t airtimeLinks, std::filesystem::path pairingStoreFile);

    PairingStore& Pairings() { return m_pairings; }

    // Whether the adapter holds as many links as it can.
    bool Full() const { return m_links.size() >= m_linkLimit; }
    // A link came up or was closed at `now`; the air of every link is shared anew.
    void LinkUp(SimLink& link, double now);
    void LinkClosed(SimLink& link, double now);

    bool Unplugged() const { return m_unplugged; }
    void Unplug() { m_unplugged = true; }

private:
    void Share(double now);

    size_t m_linkLimit;
    size_t m_airtimeLinks;
    PairingStore m_pairings;
    std::vector<SimLink*> m_links;  // up or lost, in every host on the adapter
    double m_stretch = 1.0;
    bool m_unplugged = false;
};

}  // namespace mirelo::sim

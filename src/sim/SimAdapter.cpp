/*
 * Keeps the links that count against this adapter's air and, whenever one joins or leaves, works
 * out one shared stretch and passes it to every link through Restretch, from the time of that
 * change.
 */
#include "sim/SimAdapter.h"

#include <algorithm>

namespace mirelo::sim {

SimAdapter::SimAdapter(size_t linkLimit, size_t airtimeLinks,
                       std::filesystem::path pairingStoreFile)
    : m_linkLimit(linkLimit),
      m_airtimeLinks(airtimeLinks),
      m_pairings(std::move(pairingStoreFile)) {}

void SimAdapter::LinkUp(SimLink& link, double now) {
    m_links.push_back(&link);
    link.Restretch(now, m_stretch);
    Share(now);
}

void SimAdapter::LinkClosed(SimLink& link, double now) {
    m_links.erase(std::remove(m_links.begin(), m_links.end(), &link), m_links.end());
    Share(now);
}

void SimAdapter::Share(double now) {
    // With 6 airtime links and 9 links up, the stretch is 9 / 6 = 1.5; with 6 or fewer links it
    // stays 1.0.
    const double stretch = m_links.size() > m_airtimeLinks ? static_cast<double>(m_links.size()) /
                                                                 static_cast<double>(m_airtimeLinks)
                                                           : 1.0;
    // An unchanged stretch leaves every link's timing as it is.
    if (stretch == m_stretch) return;
    m_stretch = stretch;
    for (SimLink* link : m_links) link->Restretch(now, stretch);
}

}  // namespace mirelo::sim

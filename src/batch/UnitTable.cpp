/*
 * Keeps the coordinator's table of units, one entry per address in the order first heard, with
 * Find adding an entry on first lookup. Ask decides whether a worker may take a unit. Ended and
 * Abandon release a worker's claim. Tally folds the entries into a BatchTally.
 */
#include "batch/UnitTable.h"

#include <algorithm>

namespace mirelo {

using Kind = BatchGate::Answer::Kind;

// Matches by address only; the name stays as first given.
UnitTable::Entry& UnitTable::Find(const std::string& address, const std::string& name) {
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [&](const Entry& entry) { return entry.address == address; });
    if (it != m_entries.end()) return *it;
    m_entries.push_back(Entry{address, name});
    return m_entries.back();
}

bool UnitTable::Seen(const std::string& address, const std::string& name) {
    const size_t before = m_entries.size();
    Find(address, name);
    // The unit is new exactly when Find had to add an entry.
    return m_entries.size() > before;
}

BatchGate::Answer UnitTable::Ask(int worker, const std::string& address, const std::string& name,
                                 bool stopping) {
    // Checks run in order: stopping, count reached, settled, under way, then room under the count.
    if (stopping) return {Kind::Stop};
    const int updated = Updated();
    // Example: with a count of 5, the fifth updated unit stops every new take.
    if (m_count && updated >= static_cast<int>(*m_count)) return {Kind::Stop};
    Entry& entry = Find(address, name);
    if (entry.state != UnitState::Pending) return {Kind::Settled};
    // Any worker holding it, even the asking one, makes this Later.
    if (entry.worker >= 0) return {Kind::Later};
    // Units under way may still fail: no new take while they could reach the count.
    const auto underWay = std::count_if(m_entries.begin(), m_entries.end(),
                                        [](const Entry& e) { return e.worker >= 0; });
    // Example: with a count of 5, 3 updated and 2 under way, the answer is Later even though
    // either run may still fail.
    if (m_count && updated + underWay >= static_cast<int>(*m_count)) return {Kind::Later};
    entry.worker = worker;
    // Attempts are counted at the take, and the answer carries the attempt's number, starting at
    // 1.
    return {Kind::Take, ++entry.attempts};
}

void UnitTable::Ended(int worker, const std::string& address, UnitState state, bool held) {
    const auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& entry) {
        // Matches worker too, so an end from a worker that no longer holds the unit changes
        // nothing.
        return entry.address == address && entry.worker == worker;
    });
    if (it == m_entries.end()) return;
    it->worker = -1;
    it->state = state;
    it->held = held;
    // Another batch's open attempt held the unit: this take made no attempt of this batch.
    if (held) --it->attempts;
}

std::optional<std::string> UnitTable::Abandon(int worker) {
    for (Entry& entry : m_entries) {
        if (entry.worker != worker) continue;
        entry.worker = -1;
        // Example: with 2 retries, a third attempt abandoned gives the unit up, while a second
        // leaves it pending.
        if (entry.attempts > static_cast<int>(m_retries)) entry.state = UnitState::GivenUp;
        // Returns the first entry the worker holds.
        return entry.address;
    }
    return std::nullopt;
}

std::string UnitTable::Label(const std::string& address) const {
    for (const Entry& entry : m_entries) {
        // Uses the name of the first entry with this address; a unit with no name is labelled by
        // its address alone.
        if (entry.address == address && !entry.name.empty()) return address + " " + entry.name;
    }
    return address;
}

BatchTally UnitTable::Tally() const {
    BatchTally tally;
    // A unit counts as tried once any attempt of this batch remains on it.
    for (const Entry& entry : m_entries) tally.Add(entry.state, entry.attempts > 0, entry.held);
    return tally;
}

int UnitTable::Updated() const {
    return static_cast<int>(std::count_if(m_entries.begin(), m_entries.end(), [](const Entry& e) {
        return e.state == UnitState::Updated;
    }));
}

}  // namespace mirelo

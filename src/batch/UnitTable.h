#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "batch/BatchGate.h"
#include "batch/BatchTally.h"

namespace mirelo {

// The units of a batch shared out among worker processes, as their coordinator keeps them:
// a unit runs in one worker at a time, its attempts and retries are counted for the whole
// batch, and --count stops new takes once the units updated and under way reach it.
class UnitTable {
public:
    UnitTable(uint32_t retries, std::optional<uint32_t> count)
        : m_retries(retries), m_count(count) {}

    // Notes a unit a worker heard; whether it is new to the batch.
    bool Seen(const std::string& address, const std::string& name);
    // Answers worker `worker` asking to take the unit; `stopping`: no new unit is taken.
    BatchGate::Answer Ask(int worker, const std::string& address, const std::string& name,
                          bool stopping);
    // The state of the unit `worker` took, once its claim and run ended.
    void Ended(int worker, const std::string& address, UnitState state, bool held);
    // Worker `worker` ended: the address of the unit it had under way, now pending again (or
    // given up once its attempts are used up); none when it had none.
    std::optional<std::string> Abandon(int worker);

    // "address name", as the units' lines name a unit.
    std::string Label(const std::string& address) const;
    BatchTally Tally() const;

private:
    int Updated() const;
    struct Entry {
        std::string address;
        std::string name;
        UnitState state = UnitState::Pending;
        int attempts = 0;
        bool held = false;
        int worker = -1;  // the worker that has it under way; -1: none
    };

    Entry& Find(const std::string& address, const std::string& name);

    uint32_t m_retries;
    std::optional<uint32_t> m_count;
    std::vector<Entry> m_entries;
};

}  // namespace mirelo

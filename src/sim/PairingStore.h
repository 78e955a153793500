#pragma once

#include <filesystem>
#include <vector>

#include "ble/PairedDeviceRecord.h"

namespace mirelo::sim {

// The simulated host's stored pairings, kept in a JSON file so that they survive restarts of
// the tool. Every change is written at once. A missing or unreadable file is an empty store.
class PairingStore {
public:
    // `file` empty: nothing is read or written.
    explicit PairingStore(std::filesystem::path file);

    const std::vector<PairedDeviceRecord>& Records() const { return m_records; }
    bool Contains(const BleAddress& address) const;
    // Adds the record, or replaces the one with the same address.
    void Put(const PairedDeviceRecord& record);
    // Replaces the record with the same address; false when there is none.
    bool Update(const PairedDeviceRecord& record);
    // False when there is no record for the address.
    bool Remove(const BleAddress& address);

private:
    std::vector<PairedDeviceRecord>::iterator FindRecord(const BleAddress& address);
    void Load();
    void Save() const;

    std::filesystem::path m_file;
    std::vector<PairedDeviceRecord> m_records;
};

}  // namespace mirelo::sim

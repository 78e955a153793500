/*
 * Keeps paired-device records in memory and mirrors them to a JSON file. The constructor loads the
 * file once. Put, Update and Remove find a record by SameDevice, change the vector and save the
 * whole list. Save writes a temporary file and renames it over the target.
 */
#include "sim/PairingStore.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/BleAddress.h"

namespace mirelo::sim {

namespace {

// The number in `entry[key]` when it is a whole number that fits T, else `otherwise`.
template <class T>
T NumberOr(const nlohmann::json& entry, const char* key, T otherwise) {
    // Only a non-negative whole number passes; a float, negative value or string gives
    // `otherwise`.
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_number_unsigned()) return otherwise;
    const auto value = found->get<uint64_t>();
    // Range check before the cast: for uint8_t, 300 exceeds 255 and yields `otherwise`, while 200
    // is kept.
    return value <= std::numeric_limits<T>::max() ? static_cast<T>(value) : otherwise;
}

}  // namespace

// The file is read once here; later changes only write it.
PairingStore::PairingStore(std::filesystem::path file) : m_file(std::move(file)) { Load(); }

// Linear search that returns the first record SameDevice matches, or end().
std::vector<PairedDeviceRecord>::iterator PairingStore::FindRecord(const BleAddress& address) {
    return std::find_if(m_records.begin(), m_records.end(), [&](const PairedDeviceRecord& r) {
        return SameDevice(r.address, address);
    });
}

bool PairingStore::Contains(const BleAddress& address) const {
    return std::any_of(m_records.begin(), m_records.end(),
                       [&](const PairedDeviceRecord& r) { return SameDevice(r.address, address); });
}

// Saves even when the replacement record equals the old one.
void PairingStore::Put(const PairedDeviceRecord& record) {
    const auto found = FindRecord(record.address);
    if (found == m_records.end()) {
        m_records.push_back(record);
    } else {
        *found = record;
    }
    Save();
}

bool PairingStore::Update(const PairedDeviceRecord& record) {
    const auto found = FindRecord(record.address);
    // Nothing changes and nothing is written when the address is unknown.
    if (found == m_records.end()) return false;
    *found = record;
    Save();
    return true;
}

bool PairingStore::Remove(const BleAddress& address) {
    const auto found = FindRecord(address);
    // Unknown address: no write.
    if (found == m_records.end()) return false;
    m_records.erase(found);
    Save();
    return true;
}

void PairingStore::Load() {
    // An empty path keeps the store in memory only.
    if (m_file.empty()) return;
    std::ifstream in(m_file);
    if (!in) return;
    // Parsing without exceptions gives a discarded value on bad JSON, which fails the object check
    // below and leaves the store empty.
    const auto json = nlohmann::json::parse(in, nullptr, false);
    if (!json.is_object() || !json.contains("pairings") || !json["pairings"].is_array()) return;
    for (const auto& entry : json["pairings"]) {
        PairedDeviceRecord record;
        if (!entry.is_object() || !entry.contains("address") || !entry["address"].is_string() ||
            !ParseAddressText(entry["address"].get<std::string>(), record.address)) {
            continue;  // a damaged entry is dropped; the others stay
        }
        // The stored type replaces whatever the parsed text set; a missing or out-of-range number
        // gives 0.
        record.address.type = NumberOr<uint8_t>(entry, "addressType", 0);
        if (entry.contains("name") && entry["name"].is_string()) {
            // A missing or non-string name leaves the record's default.
            record.SetName(entry["name"].get<std::string>());
        }
        record.appearance = NumberOr<uint16_t>(entry, "appearance", 0);
        m_records.push_back(record);
    }
}

// Rewrites every record on each call, not only the changed one.
void PairingStore::Save() const {
    if (m_file.empty()) return;
    nlohmann::json pairings = nlohmann::json::array();
    for (const PairedDeviceRecord& record : m_records) {
        pairings.push_back({{"address", AddressToText(record.address)},
                            {"addressType", record.address.type},
                            {"name", record.Name()},
                            {"appearance", record.appearance}});
    }
    std::error_code error;
    // Errors go to `error` and are not checked; a directory that cannot be made shows up as the
    // stream failing below.
    std::filesystem::create_directories(m_file.parent_path(), error);
    // Written next to the file and renamed over it, so that a crash never leaves half a file.
    const auto temporary = std::filesystem::path(m_file).concat(".new");
    {
        std::ofstream out(temporary, std::ios::trunc);
        // The replace handler writes invalid UTF-8 in a name as replacement characters instead of
        // throwing.
        out << nlohmann::json{{"pairings", pairings}}.dump(2, ' ', false,
                                                           nlohmann::json::error_handler_t::replace)
            << '\n';
        // On an open or write failure the old file is left as it was; the in-memory records still
        // hold the change.
        if (!out) return;
    }
    // A failed rename is ignored, so the change stays only in memory.
    std::filesystem::rename(temporary, m_file, error);
}

}  // namespace mirelo::sim

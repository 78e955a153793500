/*
 * Turns bluetoothd's exported GATT objects for one device into the service tree the host reports.
 * Collect sorts the device's service, characteristic and descriptor objects by the handle in their
 * names. BuildGattDatabase builds all services first, so that each characteristic can find its
 * service by path, and all characteristics before descriptors for the same reason. A missing
 * parent, unreadable UUID, malformed name or handle outside its enclosing range clears the
 * complete flag, but everything that could be built is still kept.
 */
#include "bluez/GattDatabase.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "bluez/GattPath.h"
#include "bluez/UuidText.h"

namespace mirelo::bluez {

namespace {

constexpr uint16_t kLastHandle = 0xFFFF;

// Empty when the UUID property is absent, is not a string, or is text ParseUuidText rejects.
std::optional<BleUuid> UuidOf(const Properties& properties) {
    const auto text = PropertyOf<std::string>(properties, "UUID");
    return text ? ParseUuidText(*text) : std::nullopt;
}

// The objects below the device, each with its handle, kept apart by kind.
struct Found {
    struct Entry {
        uint16_t handle = 0;
        std::string path;
        std::string parent;
        const Properties* properties = nullptr;
    };
    std::vector<Entry> services;
    std::vector<Entry> characteristics;
    std::vector<Entry> descriptors;
    // Set when an object of one of the three kinds has a name whose handle cannot be read; that
    // object is dropped.
    bool malformed = false;
};

Found Collect(const ObjectTree& tree, const std::string& devicePath) {
    Found found;
    // Each interface is paired with the vector it fills and matched by index with `prefixes`, so
    // the two arrays must stay in the same order.
    const std::pair<const char*, std::vector<Found::Entry> Found::*> kinds[] = {
        {kServiceInterface, &Found::services},
        {kCharacteristicInterface, &Found::characteristics},
        {kDescriptorInterface, &Found::descriptors}};
    const char* const prefixes[] = {"service", "char", "desc"};
    for (const auto& [path, interfaces] : tree) {
        // IsBelow requires a '/' after the device path, so a device whose path merely starts with
        // the same text is not included.
        if (!IsBelow(path, devicePath)) continue;
        for (size_t kind = 0; kind < std::size(kinds); ++kind) {
            // An object exporting more than one of these interfaces is filed under each of them.
            const auto properties = interfaces.find(kinds[kind].first);
            if (properties == interfaces.end()) continue;
            const auto handle = HandleOfPath(path, prefixes[kind]);
            if (!handle) {
                found.malformed = true;
                continue;
            }
            (found.*kinds[kind].second)
                .push_back({*handle, path, std::string(ParentOfPath(path)), &properties->second});
        }
    }
    const auto byHandle = [](const Found::Entry& a, const Found::Entry& b) {
        return a.handle < b.handle;
    };
    // Services end up in start-handle order, which the end-handle calculation below depends on.
    std::sort(found.services.begin(), found.services.end(), byHandle);
    std::sort(found.characteristics.begin(), found.characteristics.end(), byHandle);
    std::sort(found.descriptors.begin(), found.descriptors.end(), byHandle);
    return found;
}

}  // namespace

// ORs together the property bit of each known flag text; unknown texts add nothing and repeats are
// harmless, e.g. {"read", "notify"} gives 0x12.
uint8_t PropertyBits(const std::vector<std::string>& flags) {
    static const std::pair<const char*, uint8_t> kBits[] = {
        {"broadcast", 0x01},
        {"read", 0x02},
        {"write-without-response", 0x04},
        {"write", 0x08},
        {"notify", 0x10},
        {"indicate", 0x20},
        {"authenticated-signed-writes", 0x40},
        {"extended-properties", 0x80},
    };
    uint8_t bits = 0;
    for (const std::string& flag : flags) {
        for (const auto& [text, bit] : kBits) {
            if (flag == text) bits |= bit;
        }
    }
    return bits;
}

GattDatabase BuildGattDatabase(const ObjectTree& tree, const std::string& devicePath) {
    const Found found = Collect(tree, devicePath);
    GattDatabase database;
    // No services at all leaves the database incomplete, even when nothing was malformed.
    bool complete = !found.malformed && !found.services.empty();

    // Where each service's and characteristic's record sits, by object path.
    std::map<std::string, size_t> serviceAt;
    std::map<std::string, std::pair<size_t, size_t>> characteristicAt;
    for (size_t i = 0; i < found.services.size(); ++i) {
        const auto& entry = found.services[i];
        ServiceRecord service;
        const auto uuid = UuidOf(*entry.properties);
        complete = complete && uuid.has_value();
        // A missing UUID leaves a default BleUuid in the record instead of dropping the service.
        service.uuid = uuid.value_or(BleUuid{});
        service.startHandle = entry.handle;
        // Services at 0x0001 and 0x0010 give the first the range 0x0001..0x000F; the last one runs
        // to 0xFFFF.
        service.endHandle = i + 1 < found.services.size()
                                ? static_cast<uint16_t>(found.services[i + 1].handle - 1)
                                : kLastHandle;
        // The index is taken before push_back, so it names the record about to be added.
        serviceAt[entry.path] = database.services.size();
        database.services.push_back(std::move(service));
    }
    for (const auto& entry : found.characteristics) {
        // The parent is matched by exact path; a characteristic under no known service is skipped.
        const auto parent = serviceAt.find(entry.parent);
        if (parent == serviceAt.end()) {
            complete = false;
            continue;
        }
        ServiceRecord& service = database.services[parent->second];
        CharacteristicRecord characteristic;
        const auto uuid = UuidOf(*entry.properties);
        characteristic.uuid = uuid.value_or(BleUuid{});
        characteristic.declarationHandle = entry.handle;
        // A declaration at 0x0002 gives the value handle 0x0003.
        characteristic.valueHandle = static_cast<uint16_t>(entry.handle + 1);
        characteristic.properties =
            PropertyBits(PropertyOf<std::vector<std::string>>(*entry.properties, "Flags")
                             .value_or(std::vector<std::string>{}));
        // The declaration and the value both lie inside the service.
        complete = complete && uuid.has_value() && entry.handle > service.startHandle &&
                   entry.handle < service.endHandle;
        // Keyed by the value handle, not by the declaration handle in the object's name.
        database.characteristicPaths[characteristic.valueHandle] = entry.path;
        // Positions are kept instead of references, because later push_backs into the same
        // service's characteristics can move its records.
        characteristicAt[entry.path] = {parent->second, service.characteristics.size()};
        service.characteristics.push_back(std::move(characteristic));
    }
    for (const auto& entry : found.descriptors) {
        const auto parent = characteristicAt.find(entry.parent);
        if (parent == characteristicAt.end()) {
            complete = false;
            continue;
        }
        const auto [serviceIndex, characteristicIndex] = parent->second;
        const ServiceRecord& service = database.services[serviceIndex];
        CharacteristicRecord& characteristic =
            database.services[serviceIndex].characteristics[characteristicIndex];
        const auto uuid = UuidOf(*entry.properties);
        // With the value at 0x0003 in a service ending at 0x000F, a descriptor is accepted only at
        // 0x0004..0x000F.
        complete = complete && uuid.has_value() && entry.handle > characteristic.valueHandle &&
                   entry.handle <= service.endHandle;
        // Descriptors land in handle order because found.descriptors was sorted.
        characteristic.descriptors.push_back({uuid.value_or(BleUuid{}), entry.handle});
        database.descriptorPaths[entry.handle] = entry.path;
    }
    database.complete = complete;
    return database;
}

}  // namespace mirelo::bluez

// bluetoothd's objects: the copy the backend keeps of them, and what their signals mean.

#include <algorithm>

#include "bluez/BluezHost.h"
#include "bluez/BluezSession.h"

namespace mirelo::bluez {

namespace {

constexpr const char* kBluezRoot = "/org/bluez";
constexpr uint8_t kRandomAddress = 1;

bool IsGattInterface(const std::string& interface) {
    return interface == kServiceInterface || interface == kCharacteristicInterface ||
           interface == kDescriptorInterface;
}

}  // namespace

void BluezHost::OnInterfacesAdded(sdbus::Message& message) {
    sdbus::ObjectPath path;
    Interfaces interfaces;
    message >> path >> interfaces;
    if (!IsBelow(path, kBluezRoot)) return;
    bool gatt = false;
    for (auto& [interface, properties] : interfaces) {
        gatt = gatt || IsGattInterface(interface);
        m_session->objects[path][interface] = std::move(properties);
    }
    const auto& added = m_session->objects[path];
    if (added.count(kDeviceInterface) && IsBelow(path, m_adapterPath)) {
        if (m_session->scanWanted) ReportAdvertising(path);
        if (m_session->pendingConnect && m_session->pendingConnect->devicePath.empty()) {
            TryConnect();
        }
    }
    if (Link* link = gatt ? LinkAbove(path) : nullptr) OnGattObjectsChanged(*link);
}

void BluezHost::OnInterfacesRemoved(sdbus::Message& message) {
    sdbus::ObjectPath path;
    std::vector<std::string> removed;
    message >> path >> removed;
    const auto object = m_session->objects.find(path);
    if (object == m_session->objects.end()) return;
    bool gatt = false;
    for (const std::string& interface : removed) {
        gatt = gatt || IsGattInterface(interface);
        object->second.erase(interface);
    }
    if (object->second.empty()) m_session->objects.erase(object);
    const auto has = [&](const char* interface) {
        return std::find(removed.begin(), removed.end(), interface) != removed.end();
    };
    if (has(kAdapterInterface) && path == m_adapterPath) {
        // The adapter is the dongle of this backend: its removal is the device removal.
        NotifyDeviceRemoved();
        return;
    }
    if (has(kDeviceInterface)) {
        if (Link* link = LinkOfDevice(path)) EndLink(link->id);
        return;
    }
    // Objects that go under a reported database are not a changed database: without a cache
    // bluetoothd clears a device's database as soon as its link drops and signals
    // Connected=false later. A database that changed under a live link shows when its new
    // objects are added.
    Link* link = gatt ? LinkAbove(path) : nullptr;
    if (link && link->discoverWanted) link->settle.Changed(m_loop.Now());
}

void BluezHost::OnPropertiesChanged(sdbus::Message& message) {
    std::string interface;
    Properties changed;
    std::vector<std::string> invalidated;
    message >> interface >> changed >> invalidated;
    const std::string path = message.getPath();
    Properties& properties = m_session->objects[sdbus::ObjectPath(path)][interface];
    for (const auto& [name, value] : changed) properties[name] = value;
    for (const std::string& name : invalidated) properties.erase(name);

    if (interface == kAdapterInterface && path == m_adapterPath) {
        if (const auto discovering = PropertyOf<bool>(changed, "Discovering")) {
            m_session->discovering = *discovering;
            OnDiscovering(*discovering);
        }
        // Switching the adapter off (any client may) ends the discovery of every client; the
        // tool's goes on once it is switched on again.
        if (PropertyOf<bool>(changed, "Powered") == true &&
            (m_session->scanWanted || m_session->connectDiscovery)) {
            StartDiscovery();
        }
    } else if (interface == kDeviceInterface && IsBelow(path, m_adapterPath)) {
        OnDeviceChanged(path, changed);
    } else if (interface == kCharacteristicInterface) {
        OnCharacteristicChanged(path, changed);
    }
}

void BluezHost::OnDeviceChanged(const std::string& path, const Properties& changed) {
    // What only an advertisement heard now sets, and what it may bring along for a device
    // heard in this discovery. bluetoothd keeps devices it knows after they went silent, so a
    // change of name alone tells nothing about a device being there.
    static const char* const kHeard[] = {"RSSI", "ManufacturerData", "ServiceData"};
    static const char* const kDescribed[] = {"Name", "Alias", "Appearance", "TxPower", "UUIDs"};
    const auto changes = [&](const auto& names) {
        return std::any_of(std::begin(names), std::end(names),
                           [&](const char* name) { return changed.count(name) > 0; });
    };
    if (m_session->scanWanted && (changes(kHeard) || (changes(kDescribed) && IsHeard(path)))) {
        ReportAdvertising(path);
    }
    Link* link = LinkOfDevice(path);
    if (!link) {
        // Another client's link to the device the tool waits for has ended.
        const auto& pending = m_session->pendingConnect;
        if (PropertyOf<bool>(changed, "Connected") == false && pending && pending->heldElsewhere &&
            DevicePathOf(pending->address) == path) {
            TryConnect();
        }
        return;
    }
    if (PropertyOf<bool>(changed, "Paired") == true ||
        PropertyOf<bool>(changed, "Bonded") == true) {
        OnPairedChanged(*link);
    }
    if (PropertyOf<bool>(changed, "Connected") == false) {
        EndLink(link->id);
        return;
    }
    if (PropertyOf<bool>(changed, "ServicesResolved") == true && link->discoverWanted &&
        !link->rereadAsked) {
        BeginSettle(*link);
    }
}

void BluezHost::OnNameOwnerChanged(sdbus::Message& message) {
    std::string name;
    std::string oldOwner;
    std::string newOwner;
    message >> name >> oldOwner >> newOwner;
    // bluetoothd stopped: for the controller its hardware is gone.
    if (name == kBluezService && newOwner.empty()) NotifyDeviceRemoved();
}

void BluezHost::OnDeviceDisconnected(sdbus::Message& message) {
    std::string reason;
    std::string text;
    message >> reason >> text;
    Link* link = LinkOfDevice(message.getPath());
    if (!link) return;
    // The HCI reasons the tool knows for each of bluetoothd's reasons.
    static const std::pair<const char*, uint16_t> kReasons[] = {
        {"org.bluez.Reason.Timeout", 0x08},
        {"org.bluez.Reason.Remote", 0x13},
        {"org.bluez.Reason.Local", 0x16},
        {"org.bluez.Reason.Authentication", 0x05},
    };
    for (const auto& [name, code] : kReasons) {
        if (reason == name) link->disconnectReason = code;
    }
}

std::optional<BleAddress> BluezHost::AddressOf(const std::string& devicePath) const {
    const Properties* device = InterfaceOf(m_session->objects, devicePath, kDeviceInterface);
    if (!device) return std::nullopt;
    BleAddress address;
    const auto text = PropertyOf<std::string>(*device, "Address");
    if (!text || !ParseAddressText(*text, address)) return std::nullopt;
    if (PropertyOf<std::string>(*device, "AddressType") == "random") address.type = kRandomAddress;
    return address;
}

std::string BluezHost::DevicePathOf(const BleAddress& address) const {
    for (const auto& [path, interfaces] : m_session->objects) {
        if (!interfaces.count(kDeviceInterface) || !IsBelow(path, m_adapterPath)) continue;
        const auto known = AddressOf(path);
        if (known && SameDevice(*known, address)) return path;
    }
    return {};
}

bool BluezHost::IsPaired(const std::string& devicePath) const {
    const Properties* device = InterfaceOf(m_session->objects, devicePath, kDeviceInterface);
    return device && (PropertyOf<bool>(*device, "Paired") == true ||
                      PropertyOf<bool>(*device, "Bonded") == true);
}

bool BluezHost::LinkedElsewhere(const std::string& devicePath) {
    const Properties* device = InterfaceOf(m_session->objects, devicePath, kDeviceInterface);
    return device && PropertyOf<bool>(*device, "Connected") == true && !LinkOfDevice(devicePath);
}

bool BluezHost::LinksTo(const std::string& devicePath) {
    const auto& pending = m_session->pendingConnect;
    return LinkOfDevice(devicePath) || (pending && pending->devicePath == devicePath);
}

bool BluezHost::IsHeard(const std::string& devicePath) const {
    const Properties* device = InterfaceOf(m_session->objects, devicePath, kDeviceInterface);
    return device && device->count("RSSI") > 0;
}

bool BluezHost::CachesDatabaseOf(const std::string& devicePath) const {
    switch (m_session->cache) {
        case GattCache::Always:
            return true;
        case GattCache::Yes:
            return IsPaired(devicePath);
        case GattCache::No:
            break;
    }
    return false;
}

BluezHost::Link* BluezHost::FindLink(uint32_t connectionId) {
    if (!m_session) return nullptr;
    const auto found = m_session->links.find(connectionId);
    return found == m_session->links.end() ? nullptr : found->second.get();
}

BluezHost::Link* BluezHost::LinkOfDevice(const std::string& devicePath) {
    for (auto& [id, link] : m_session->links) {
        if (link->devicePath == devicePath) return link.get();
    }
    return nullptr;
}

BluezHost::Link* BluezHost::LinkAbove(const std::string& objectPath) {
    for (auto& [id, link] : m_session->links) {
        if (IsBelow(objectPath, link->devicePath)) return link.get();
    }
    return nullptr;
}

}  // namespace mirelo::bluez

// Scanning (bluetoothd's discovery) and links (Device1.Connect and Disconnect).

#include <chrono>

#include "bluez/BluezHost.h"
#include "bluez/BluezSession.h"
#include "core/EventBus.h"

namespace mirelo::bluez {

namespace {

// bluetoothd gives up an LE connection attempt by itself well before this.
constexpr auto kConnectTimeout = std::chrono::seconds(60);
constexpr uint16_t kStatusConnectCancelled = 0x02;
// bluetoothd 5.66 tells no disconnection reason: an end of a link is reported with source 0
// and reason 0x13 (remote user terminated) unless a later bluetoothd said why.
constexpr uint16_t kDisconnectSource = 0;

}  // namespace

// --- scanning ---

int BluezHost::VornikBleHostStartLEScan() {
    if (!m_session) return 0;
    if (m_session->scanWanted) return 1;
    m_session->scanWanted = true;
    // bluetoothd keeps the devices it knows after they went silent: of those, list the ones a
    // discovery that already runs has heard (they have an RSSI); the others when they are
    // heard.
    Send(
        [&] {
            Proxy("/")
                .callMethodAsync("GetManagedObjects")
                .onInterface("org.freedesktop.DBus.ObjectManager")
                .uponReplyInvoke([this](const sdbus::Error* error, ObjectTree objects) {
                    if (error || !m_session->scanWanted) return;
                    m_session->objects = std::move(objects);
                    for (const auto& [path, interfaces] : m_session->objects) {
                        if (interfaces.count(kDeviceInterface) && IsBelow(path, m_adapterPath) &&
                            IsHeard(path)) {
                            ReportAdvertising(path);
                        }
                    }
                });
        },
        nullptr);
    StartDiscovery();
    // Another client's discovery may already run: the scan runs from now on.
    if (m_session->discovering) OnDiscovering(true);
    return 1;
}

int BluezHost::VornikBleHostStopLESearch() {
    if (!m_session) return 0;
    if (m_session->scanWanted) {
        m_session->scanWanted = false;
        if (!m_session->connectDiscovery) StopDiscovery();
    }
    return 1;
}

int BluezHost::VornikBleHostStopDeviceSearch() { return VornikBleHostStopLESearch(); }

void BluezHost::StartDiscovery() {
    std::map<std::string, sdbus::Variant> filter;
    filter["Transport"] = sdbus::Variant(std::string("le"));
    filter["DuplicateData"] = sdbus::Variant(true);
    Send(
        [&] {
            Proxy(m_adapterPath)
                .callMethodAsync("SetDiscoveryFilter")
                .onInterface(kAdapterInterface)
                .withArguments(filter)
                .uponReplyInvoke([](const sdbus::Error*) {});
            // An InProgress answer means that the adapter discovers already: nothing to do.
            Proxy(m_adapterPath)
                .callMethodAsync("StartDiscovery")
                .onInterface(kAdapterInterface)
                .uponReplyInvoke([](const sdbus::Error*) {});
        },
        nullptr);
}

void BluezHost::StopDiscovery() {
    Send(
        [&] {
            Proxy(m_adapterPath)
                .callMethodAsync("StopDiscovery")
                .onInterface(kAdapterInterface)
                .uponReplyInvoke([this](const sdbus::Error*) {
                    // Another client's discovery may go on: the tool's scan has ended anyway.
                    if (!m_session->scanWanted) OnDiscovering(false);
                });
        },
        nullptr);
}

void BluezHost::OnDiscovering(bool discovering) {
    // The tool hears of the scans it asked for only; each change of state once.
    if (discovering == m_session->scanReported) return;
    if (discovering && !m_session->scanWanted) return;
    m_session->scanReported = discovering;
    ReportValue(HostMessageType::ScanStateChanged, {});
}

void BluezHost::ReportAdvertising(const std::string& devicePath) {
    const auto address = AddressOf(devicePath);
    if (!address) return;
    const Properties& device = *InterfaceOf(m_session->objects, devicePath, kDeviceInterface);
    AdvertisingReport report;
    report.address = *address;
    report.name = PropertyOf<std::string>(device, "Name");
    if (const auto appearance = PropertyOf<uint16_t>(device, "Appearance")) {
        report.flags = AdvertisingReport::kAppearanceValid;
        report.appearance = *appearance;
    }
    Report(HostMessageType::AdvertisingReport, std::move(report));
}

// --- links ---

int BluezHost::VornikBleHostConnect(BleAddress address) {
    if (!m_session || m_session->pendingConnect) return 0;
    m_session->pendingConnect = Session::PendingConnect{address, ++m_session->connectAttempts, {}};
    TryConnect();
    return 1;
}

void BluezHost::TryConnect() {
    auto& pending = m_session->pendingConnect;
    if (!pending) return;
    const std::string path = DevicePathOf(pending->address);
    if (path.empty()) {
        // bluetoothd does not know the device (any more): discover until it shows up.
        if (!m_session->connectDiscovery) {
            m_session->connectDiscovery = true;
            StartDiscovery();
        }
        return;
    }
    if (LinkedElsewhere(path)) {
        // bluetoothd answers Connect to a device that is connected already at once, so the
        // tool would share another client's link (another process of the tool, or another
        // program) and both would drive the device. As on the radio, a device that holds a
        // link does not answer a second one: the attempt waits until that link ends.
        if (!pending->heldElsewhere) {
            pending->heldElsewhere = true;
            PostLog(
                "The device is connected to this computer by another program; waiting for "
                "that link to end.",
                LOG_INFO);
        }
        return;
    }
    pending->heldElsewhere = false;
    if (ForgetCachedDatabase(path)) return;
    // Discovery stops before the connection is made.
    if (m_session->connectDiscovery || m_session->scanWanted) {
        m_session->connectDiscovery = false;
        m_session->scanWanted = false;
        StopDiscovery();
    }
    pending->devicePath = path;
    const uint64_t attempt = pending->attempt;
    Send(
        [&] {
            Proxy(path)
                .callMethodAsync("Connect")
                .onInterface(kDeviceInterface)
                .withTimeout(kConnectTimeout)
                .uponReplyInvoke([this, attempt, path](const sdbus::Error* error) {
                    OnConnectReply(attempt, path, error);
                });
        },
        [this, attempt, path](const sdbus::Error& error) {
            OnConnectReply(attempt, path, &error);
        });
}

bool BluezHost::ForgetCachedDatabase(const std::string& devicePath) {
    // A device the tool had a link to may have restarted since (into its bootloader, or into
    // new firmware) with another database in the same handle ranges; bluetoothd would serve
    // its cache without reading it again. Removing an unpaired device drops that cache; a
    // paired device keeps its pairing (and its cache: see DatabaseMayBeCached).
    const auto ended = m_session->endedLinks.find(devicePath);
    if (ended == m_session->endedLinks.end() || !CachesDatabaseOf(devicePath) ||
        IsPaired(devicePath)) {
        return false;
    }
    m_session->endedLinks.erase(ended);
    PostLog("Removing the device from bluetoothd's cache so that its database is read anew.",
            LOG_INFO);
    const uint64_t attempt = m_session->pendingConnect->attempt;
    RemoveDevice(devicePath, [this, attempt](const sdbus::Error*) {
        if (m_session && m_session->pendingConnect &&
            m_session->pendingConnect->attempt == attempt) {
            TryConnect();
        }
    });
    return true;
}

void BluezHost::OnConnectReply(uint64_t attempt, const std::string& devicePath,
                               const sdbus::Error* error) {
    auto& pending = m_session->pendingConnect;
    const bool current = pending && pending->attempt == attempt;
    const bool connected = !error || error->getName() == "org.bluez.Error.AlreadyConnected";
    if (!current) {
        // The attempt was cancelled meanwhile: drop the link that came up anyway.
        if (connected && !LinkOfDevice(devicePath)) {
            Fire(devicePath, kDeviceInterface, "Disconnect");
        }
        return;
    }
    if (!connected) {
        // As with an absent device on any host, the attempt stays pending until it succeeds or
        // the tool cancels it.
        pending->devicePath.clear();
        Later(m_settings.connectRetryMs, [this, attempt] {
            if (m_session->pendingConnect && m_session->pendingConnect->attempt == attempt) {
                TryConnect();
            }
        });
        return;
    }
    const BleAddress address = pending->address;
    pending.reset();
    const uint32_t id = m_session->nextConnectionId++;
    auto link = std::make_unique<Link>(id, devicePath, address, m_settings);
    link->paired = IsPaired(devicePath);
    m_session->links[id] = std::move(link);
    Report(HostMessageType::ConnectConfirm, ConnectConfirm{0, id});
}

int BluezHost::VornikBleHostCancelConnect() {
    if (!m_session || !m_session->pendingConnect) return 0;
    const std::string path = m_session->pendingConnect->devicePath;
    m_session->pendingConnect.reset();
    if (m_session->connectDiscovery) {
        m_session->connectDiscovery = false;
        StopDiscovery();
    }
    // Disconnect ends an attempt that bluetoothd is still making.
    if (!path.empty()) {
        Fire(path, kDeviceInterface, "Disconnect");
    }
    Report(HostMessageType::ConnectConfirm, ConnectConfirm{kStatusConnectCancelled, 0});
    return 1;
}

int BluezHost::VornikBleHostCancel() {
    if (!m_session) return 0;
    for (auto& [id, link] : m_session->links) {
        ++link->generation;
        link->awaitNotifying.clear();
    }
    return 1;
}

int BluezHost::VornikBleHostDisconnect(uint32_t connectionId) {
    Link* link = FindLink(connectionId);
    if (!link) return 0;
    const Properties* device = InterfaceOf(m_session->objects, link->devicePath, kDeviceInterface);
    if (!device || PropertyOf<bool>(*device, "Connected") == false) {
        // Already down: no change of Connected will tell.
        EndLink(connectionId);
        return 1;
    }
    const std::string path = link->devicePath;
    Fire(path, kDeviceInterface, "Disconnect");
    return 1;
}

void BluezHost::EndLink(uint32_t connectionId) {
    const auto found = m_session->links.find(connectionId);
    if (found == m_session->links.end()) return;
    const std::string path = found->second->devicePath;
    const uint16_t reason = found->second->disconnectReason;
    const auto& database = found->second->database;
    m_session->endedLinks[path] = database ? database->services : std::vector<ServiceRecord>{};
    m_session->links.erase(found);
    if (m_session->agentRequest && m_session->agentRequest->devicePath == path) {
        m_session->agentRequest->result.returnError(
            sdbus::Error("org.bluez.Error.Canceled", "The link ended"));
        m_session->agentRequest.reset();
    }
    Report(HostMessageType::Disconnected, Disconnected{kDisconnectSource, reason});
}

}  // namespace mirelo::bluez

// Security: our pairing agent, Pair for encryption on demand, and the paired devices.

#include <algorithm>
#include <chrono>

#include "bluez/BluezErrors.h"
#include "bluez/BluezHost.h"
#include "bluez/BluezSession.h"
#include "core/EventBus.h"
#include "core/TextFormat.h"

namespace mirelo::bluez {

namespace {

constexpr const char* kAgentInterface = "org.bluez.Agent1";
constexpr const char* kAgentManager = "org.bluez.AgentManager1";
constexpr const char* kRejected = "org.bluez.Error.Rejected";
constexpr const char* kCanceled = "org.bluez.Error.Canceled";
// The operator may take a while to type a displayed passkey on the device.
constexpr auto kPairTimeout = std::chrono::seconds(120);

}  // namespace

// --- the agent ---

void BluezHost::ExportAgent() {
    auto agent = sdbus::createObject(*m_session->connection, kAgentPath);
    agent->registerMethod("Release").onInterface(kAgentInterface).implementedAs([] {});
    // A PIN or a passkey typed on this side is not offered: the devices display nothing.
    agent->registerMethod("RequestPinCode")
        .onInterface(kAgentInterface)
        .implementedAs([](sdbus::ObjectPath) -> std::string {
            throw sdbus::Error(kRejected, "No PIN code entry");
        });
    agent->registerMethod("DisplayPinCode")
        .onInterface(kAgentInterface)
        .implementedAs([](sdbus::ObjectPath, std::string) {});
    agent->registerMethod("RequestPasskey")
        .onInterface(kAgentInterface)
        .implementedAs([](sdbus::ObjectPath) -> uint32_t {
            throw sdbus::Error(kRejected, "No passkey entry");
        });
    agent->registerMethod("DisplayPasskey")
        .onInterface(kAgentInterface)
        .implementedAs([this](sdbus::ObjectPath device, uint32_t passkey, uint16_t entered) {
            // Called again as the operator types; the passkey is shown once.
            const auto address = AddressOf(device);
            if (entered == 0 && address && !LinksTo(device)) {
                // The default agent hears of bluetoothd's own pairings for every client: this
                // one is for another process's link, whose operator needs the passkey.
                PostLog("Passkey " + Format("%06u", passkey) + " for device 0x." +
                            AddressToText(*address) + " (linked by another program).",
                        LOG_INFO);
            } else if (entered == 0 && address) {
                NoteDaemonPairing(device);
                Report(HostMessageType::PasskeyDisplay, PasskeyDisplay{*address, passkey});
            }
        });
    agent->registerMethod("RequestConfirmation")
        .onInterface(kAgentInterface)
        .implementedAs([this](sdbus::Result<>&& result, sdbus::ObjectPath device, uint32_t) {
            AgentAsks(device, std::move(result));
        });
    agent->registerMethod("RequestAuthorization")
        .onInterface(kAgentInterface)
        .implementedAs([this](sdbus::Result<>&& result, sdbus::ObjectPath device) {
            AgentAsks(device, std::move(result));
        });
    agent->registerMethod("AuthorizeService")
        .onInterface(kAgentInterface)
        .implementedAs([](sdbus::ObjectPath, std::string) {});
    agent->registerMethod("Cancel").onInterface(kAgentInterface).implementedAs([this] {
        AgentCancel();
    });
    agent->finishRegistration();
    m_session->agent = std::move(agent);

    Send(
        [&] {
            Proxy("/org/bluez")
                .callMethodAsync("RegisterAgent")
                .onInterface(kAgentManager)
                .withArguments(sdbus::ObjectPath(kAgentPath), std::string(kAgentCapability))
                .uponReplyInvoke([this](const sdbus::Error* error) {
                    if (error) return;
                    Send(
                        [&] {
                            Proxy("/org/bluez")
                                .callMethodAsync("RequestDefaultAgent")
                                .onInterface(kAgentManager)
                                .withArguments(sdbus::ObjectPath(kAgentPath))
                                .uponReplyInvoke([](const sdbus::Error*) {});
                        },
                        nullptr);
                });
        },
        nullptr);
}

void BluezHost::AgentAsks(const std::string& devicePath, sdbus::Result<>&& result) {
    const auto address = AddressOf(devicePath);
    if (address && !LinksTo(devicePath)) {
        // bluetoothd asks the default agent, which may be this process's, to authorize the
        // pairings it starts for another client's link (another process of the tool). The
        // tool accepts every Just Works pairing, so it answers at once for that client
        // instead of holding its one request for a link it does not have.
        PostLog("Pairing request for device 0x." + AddressToText(*address) +
                    " (linked by another program) accepted.",
                LOG_INFO);
        result.returnResults();
        return;
    }
    if (!address || m_session->agentRequest) {
        result.returnError(sdbus::Error(kRejected, "Not expected"));
        return;
    }
    NoteDaemonPairing(devicePath);
    m_session->agentRequest = AgentRequest{devicePath, std::move(result)};
    Report(HostMessageType::JustWorksRequest, JustWorksRequest{*address});
}

void BluezHost::AgentCancel() {
    if (m_session->agentRequest) {
        m_session->agentRequest->result.returnError(sdbus::Error(kCanceled, "Cancelled"));
        m_session->agentRequest.reset();
    }
    // The bonding under way ended here; the answer of its Pair tells nothing more. A pairing
    // bluetoothd began by itself ends here too (its request then fails).
    for (auto& [id, link] : m_session->links) {
        if (!link->pairing && !link->daemonPairing) continue;
        link->pairing = false;
        link->daemonPairing = false;
        Report(HostMessageType::BondingResult, BondingResult{link->address, kBondCancelled});
    }
}

void BluezHost::NoteDaemonPairing(const std::string& devicePath) {
    Link* link = LinkOfDevice(devicePath);
    if (link && !link->pairing) link->daemonPairing = true;
}

void BluezHost::OnPairedChanged(Link& link) {
    if (link.paired || !IsPaired(link.devicePath)) return;
    link.paired = true;
    // The tool's own Pair reports its bonding when it answers.
    if (link.pairing) return;
    link.daemonPairing = false;
    Report(HostMessageType::BondingResult, BondingResult{link.address, 0});
    Report(HostMessageType::EncryptionResult, EncryptionResult{0});
}

int BluezHost::VornikBleHostJustWorksResult(BleAddress address, int accept, int /*bond*/) {
    if (!m_session || !m_session->agentRequest) return 0;
    const auto asked = AddressOf(m_session->agentRequest->devicePath);
    if (!asked || !SameDevice(*asked, address)) return 0;
    if (accept) {
        m_session->agentRequest->result.returnResults();
    } else {
        m_session->agentRequest->result.returnError(sdbus::Error(kRejected, "Declined"));
    }
    m_session->agentRequest.reset();
    return 1;
}

// --- encryption and bonding ---

int BluezHost::VornikBleHostChangeSecurityLevel(int /*level*/) {
    // bluetoothd chooses the pairing method from both sides' capabilities.
    return m_session ? 1 : 0;
}

int BluezHost::VornikBleHostSetEncryption(uint32_t connectionId, int /*level*/) {
    Link* link = FindLink(connectionId);
    if (!link) return 0;
    if (link->pairing) return 1;
    if (IsPaired(link->devicePath)) {
        // bluetoothd encrypts the link to a paired device by itself.
        Report(HostMessageType::EncryptionResult, EncryptionResult{0});
        return 1;
    }
    link->pairing = true;
    const std::string path = link->devicePath;
    Send(
        [&] {
            Proxy(path)
                .callMethodAsync("Pair")
                .onInterface(kDeviceInterface)
                .withTimeout(kPairTimeout)
                .uponReplyInvoke([this, connectionId](const sdbus::Error* error) {
                    OnPairReply(connectionId, error);
                });
        },
        [this, connectionId](const sdbus::Error& error) { OnPairReply(connectionId, &error); });
    return 1;
}

void BluezHost::OnPairReply(uint32_t connectionId, const sdbus::Error* error) {
    Link* link = FindLink(connectionId);
    if (!link || !link->pairing) return;
    link->pairing = false;
    const uint16_t status = error ? BondStatusOf(error->getName()) : 0;
    if (status == 0) link->paired = true;
    Report(HostMessageType::BondingResult, BondingResult{link->address, status});
    if (status == 0) Report(HostMessageType::EncryptionResult, EncryptionResult{0});
}

int BluezHost::VornikBleHostPasskeyNotificationResult(int accept, BleAddress address) {
    if (!m_session) return 0;
    const std::string path = DevicePathOf(address);
    Link* link = path.empty() ? nullptr : LinkOfDevice(path);
    if (!link || (!link->pairing && !link->daemonPairing)) return 0;
    if (!accept) VornikBleHostCancelBonding(address);
    return 1;
}

int BluezHost::VornikBleHostCancelBonding(BleAddress address) {
    if (!m_session) return 0;
    const std::string path = DevicePathOf(address);
    Link* link = path.empty() ? nullptr : LinkOfDevice(path);
    if (!link || (!link->pairing && !link->daemonPairing)) return 0;
    if (link->pairing) {
        // The answer of Pair (AuthenticationCanceled) reports the end of the bonding.
        Fire(path, kDeviceInterface, "CancelPairing");
        return 1;
    }
    // bluetoothd keeps no bonding request for a pairing it began by itself, so CancelPairing
    // may find nothing to cancel: then ending the link ends the pairing.
    link->daemonPairing = false;
    Report(HostMessageType::BondingResult, BondingResult{link->address, kBondCancelled});
    Send(
        [&] {
            Proxy(path)
                .callMethodAsync("CancelPairing")
                .onInterface(kDeviceInterface)
                .uponReplyInvoke([this, path](const sdbus::Error* error) {
                    if (error && LinkOfDevice(path)) Fire(path, kDeviceInterface, "Disconnect");
                });
        },
        [this, path](const sdbus::Error&) {
            if (LinkOfDevice(path)) Fire(path, kDeviceInterface, "Disconnect");
        });
    return 1;
}

// --- the paired devices ---

int BluezHost::VornikBleHostDebond(BleAddress address) {
    if (!m_session) return 0;
    const std::string path = DevicePathOf(address);
    if (path.empty() || !IsPaired(path)) return 0;
    if (LinkedElsewhere(path)) {
        // bluetoothd ends a device's link before it removes the device: that would end the
        // link of another process of this computer, in the middle of what it does.
        PostLog(
            "The pairing is not removed: another program of this computer is connected to "
            "the device.",
            LOG_WARNING);
        return 0;
    }
    RemoveDevice(path, [this, address](const sdbus::Error* error) {
        if (error) return;
        m_names.Remove(address);
        Report(HostMessageType::PairingRemoved, PairingRemoved{address});
    });
    return 1;
}

void BluezHost::RemoveDevice(const std::string& path,
                             std::function<void(const sdbus::Error*)> onReply) {
    Send(
        [&] {
            Proxy(m_adapterPath)
                .callMethodAsync("RemoveDevice")
                .onInterface(kAdapterInterface)
                .withArguments(sdbus::ObjectPath(path))
                .uponReplyInvoke(std::move(onReply));
        },
        nullptr);
}

int BluezHost::VornikBleHostGetPairedDeviceList(uint16_t& count, PairedDeviceRecord*& records) {
    if (!m_session) return 0;
    std::vector<PairedDeviceRecord> paired;
    for (const auto& [path, interfaces] : m_session->objects) {
        const auto device = interfaces.find(kDeviceInterface);
        if (device == interfaces.end() || !IsBelow(path, m_adapterPath) || !IsPaired(path)) {
            continue;
        }
        const auto address = AddressOf(path);
        if (!address) continue;
        PairedDeviceRecord record;
        record.address = *address;
        const auto kept = m_names.Find(*address);
        record.SetName(kept ? *kept : PropertyOf<std::string>(device->second, "Name").value_or(""));
        record.appearance = PropertyOf<uint16_t>(device->second, "Appearance").value_or(0);
        paired.push_back(record);
    }
    count = static_cast<uint16_t>(paired.size());
    records = paired.empty() ? nullptr : new PairedDeviceRecord[paired.size()];
    std::copy(paired.begin(), paired.end(), records);
    return 1;
}

void BluezHost::VornikBleHostFreePairedDeviceList(PairedDeviceRecord* records) { delete[] records; }

int BluezHost::VornikBleHostUpdatePairedDeviceList(const PairedDeviceRecord& record) {
    if (!m_session) return 0;
    const std::string path = DevicePathOf(record.address);
    if (path.empty() || !IsPaired(path)) return 0;
    m_names.Put(record.address, record.Name());
    return 1;
}

}  // namespace mirelo::bluez

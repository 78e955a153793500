// The host-level reports: readiness, failures, scanning, links and bonding.

#include <algorithm>

#include "ble/BLEInterface.h"
#include "core/EventBus.h"
#include "core/ProductText.h"
#include "core/TextFormat.h"

namespace mirelo {

namespace {

// Removes and returns the first entry with the address, or nullptr; a later duplicate stays in the
// list.
std::shared_ptr<BleDevice> TakeFirst(std::vector<std::shared_ptr<BleDevice>>& list,
                                     const BleAddress& address) {
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const auto& d) { return SameDevice(d->address, address); });
    if (found == list.end()) return nullptr;
    auto device = *found;
    list.erase(found);
    return device;
}

// Value 1 is a failure to reach the chip at start, 2 a lost link; any other value gets the generic
// stack-failure text.
const char* HostFailureText(uint32_t value) {
    switch (value) {
        case 1:
            return "Unable to start up communication with the chip.\n\nPlease check that BLE host "
                   "dongle is connected.";
        case 2:
            return "Lost communication with the chip.";
        default:
            return "BLE stack failure detected.\n\nPlease unplug the BLE host dongle, plug it "
                   "once again and restart the application.";
    }
}

DeviceEntry EntryOf(const BleDevice& device) { return DeviceEntry{device.name, device.address}; }

}  // namespace

// The contents are freed after dispatch in every case, including unknown types and contents of the
// wrong kind, so no handler may keep pointers into them.
void CBLEInterface::HandleHostMessage(uint32_t type, HostMessageContents contents) {
    Dispatch(type, contents);
    m_host.VornikBleHostFreeMessageContents(type, contents);
}

void CBLEInterface::Dispatch(uint32_t type, const HostMessageContents& contents) {
    // A report whose contents are not of its type's kind is not acted on.
    const auto* value = std::get_if<uint32_t>(&contents);
    switch (static_cast<HostMessageType>(type)) {
        case HostMessageType::InitConfirm:
            if (value) OnInitConfirm(*value);
            break;
        case HostMessageType::HostFailure:
            if (value) OnHostFailure(*value);
            break;
        case HostMessageType::AdvertisingReport:
            if (auto* r = HostRecord<AdvertisingReport>(contents)) OnAdvertisingReport(*r);
            break;
        case HostMessageType::ScanEnded:
            m_scanning = false;
            break;
        case HostMessageType::ScanStateChanged:
            // Flips the flag rather than reading a state, so a missed report leaves m_scanning
            // inverted until ScanEnded or host ready resets it.
            m_scanning = !m_scanning;
            break;
        case HostMessageType::ConnectConfirm:
            if (auto* r = HostRecord<ConnectConfirm>(contents)) OnConnectConfirm(*r);
            break;
        case HostMessageType::Disconnected:
            if (auto* r = HostRecord<Disconnected>(contents)) OnDisconnected(*r);
            break;
        case HostMessageType::PairingRemoved:
            if (auto* r = HostRecord<PairingRemoved>(contents)) OnPairingRemoved(*r);
            break;
        case HostMessageType::JustWorksRequest:
            if (auto* r = HostRecord<JustWorksRequest>(contents)) OnJustWorksRequest(*r);
            break;
        case HostMessageType::BondingResult:
            if (auto* r = HostRecord<BondingResult>(contents)) OnBondingResult(*r);
            break;
        case HostMessageType::EncryptionResult:
            if (auto* r = HostRecord<EncryptionResult>(contents)) OnEncryptionResult(*r);
            break;
        case HostMessageType::ConnParamUpdateRequest:
            if (auto* r = HostRecord<ConnParamUpdateRequest>(contents)) {
                OnConnParamUpdateRequest(*r);
            }
            break;
        case HostMessageType::ConnParamsUpdated:
            if (auto* r = HostRecord<ConnParamsUpdated>(contents)) OnConnParamsUpdated(*r);
            break;
        case HostMessageType::DatabaseDiscovered:
            if (auto* r = HostRecord<DatabaseDiscovered>(contents)) OnDatabaseDiscovered(*r);
            break;
        case HostMessageType::ReadConfirm:
            if (auto* r = HostRecord<ReadConfirm>(contents)) OnReadConfirm(*r);
            break;
        case HostMessageType::WriteConfirm:
            if (auto* r = HostRecord<WriteConfirm>(contents)) OnWriteConfirm(*r);
            break;
        case HostMessageType::ValueNotification:
            if (auto* r = HostRecord<ValueNotification>(contents)) OnValueNotification(*r);
            break;
        default:
            // The passkey display is the controller's; every other type is not acted on.
            break;
    }
}

void CBLEInterface::OnInitConfirm(uint32_t value) {
    // Only 1 means ready; any other value reports the hardware as not ready.
    if (value == 1) {
        OnHostReady();
    } else {
        PostEvent(EV_HARDWARE_NOT_READY);
    }
}

void CBLEInterface::OnHostReady() {
    // Entering Idle from NotReady notifies the engines and clears any selection before the lists
    // are rebuilt.
    SetState(ConnectionState::Idle);
    m_scanning = false;

    uint16_t count = 0;
    PairedDeviceRecord* records = nullptr;
    // The paired list, and with it the scan list, is replaced only when the fetch succeeds;
    // otherwise both keep their entries.
    if (m_host.VornikBleHostGetPairedDeviceList(count, records)) {
        m_paired.clear();
        for (uint16_t i = 0; records && i < count; ++i) {
            auto device = std::make_shared<BleDevice>();
            device->address = records[i].address;
            device->name = records[i].Name();
            device->appearance = records[i].appearance;  // a paired keyboard stays a keyboard
            device->paired = true;
            m_paired.push_back(std::move(device));
        }
        // Copies the pointers, so each paired entry is one object in both lists and a change
        // through either is seen in both.
        m_devices = m_paired;
        m_host.VornikBleHostFreePairedDeviceList(records);
    }
    // Each paired device is announced, then readiness, then whether an AES routine is available
    // after this load.
    for (const auto& device : m_paired) PostEvent(EV_DEVICE_BONDED, EntryOf(*device));
    PostEvent(EV_HARDWARE_READY);

    ChallengeKey::Shared().SetRoutine(m_aes.Load(kAesModuleName));
    PostEvent(EV_AES_LIBRARY, ChallengeKey::Shared().Routine() != nullptr);
}

void CBLEInterface::OnHostFailure(uint32_t value) {
    // Zero only reports not ready; any other value also shows the failure text and asks the tool
    // to close.
    if (value != 0) {
        m_prompts.ShowMessage(HostFailureText(value), kMessageCaption, PromptIcon::None);
        m_hooks.requestClose();
    }
    PostEvent(EV_HARDWARE_NOT_READY);
}

void CBLEInterface::OnAdvertisingReport(const AdvertisingReport& report) {
    const auto found = std::find_if(m_devices.begin(), m_devices.end(), [&](const auto& d) {
        // A match needs the same address type as well as the same address.
        return d->address.type == report.address.type && SameDevice(d->address, report.address);
    });
    // Only a report that carries a name different from the stored one renames; a report with no
    // name never does.
    const bool renamed = found != m_devices.end() && report.name && *report.name != (*found)->name;
    const bool appearanceValid = report.flags & AdvertisingReport::kAppearanceValid;

    // An unpaired listed device is updated in place and is announced again only when renamed.
    if (found != m_devices.end() && !(*found)->paired) {
        BleDevice& device = **found;
        if (renamed) {
            device.name = *report.name;
            PostEvent(EV_DEVICE_FOUND, EntryOf(device));
        }
        if (appearanceValid) device.appearance = report.appearance;
        return;
    }

    std::shared_ptr<BleDevice> device;
    // A paired device is announced on every report; a new name is also written to the host's
    // paired list and drops the device's stored database.
    if (found != m_devices.end()) {
        device = *found;
        if (renamed) {
            device->name = *report.name;
            PairedDeviceRecord record;
            record.address = device->address;
            record.SetName(device->name);
            record.appearance = device->appearance;
            m_host.VornikBleHostUpdatePairedDeviceList(record);
            device->ClearDatabase();
        }
    } else {
        device = std::make_shared<BleDevice>();
        device->address = report.address;
        device->name = report.name.value_or("");
    }
    if (appearanceValid) device->appearance = report.appearance;
    // New devices are appended, which keeps the scan list in order of first sighting.
    if (found == m_devices.end()) m_devices.push_back(device);
    PostEvent(EV_DEVICE_FOUND, EntryOf(*device));
}

void CBLEInterface::OnConnectConfirm(const ConnectConfirm& report) {
    if (report.status != 0) {
        // A refused attempt is named (else "Device connecting..." would be the run's last
        // word); one the tool cancelled itself has been told already.
        if (m_state == ConnectionState::Connecting) {
            PostLog(Format("Device connection failed (status = 0x%x).",
                           static_cast<unsigned>(report.status)),
                    LOG_ERROR);
        }
        // Idle clears the selection, so after a refused or cancelled attempt another device can be
        // chosen.
        SetState(ConnectionState::Idle);
        return;
    }
    if (!m_selected) {
        // The attempt was given up meanwhile: drop the link that came up anyway.
        m_host.VornikBleHostCancel();
        m_host.VornikBleHostDisconnect(report.connectionId);
        return;
    }
    // The link's id is stored before discovery, since reads, writes and the disconnect all address
    // the link by it.
    m_selected->connectionId = report.connectionId;
    PostLog("Connected to the device.", LOG_STATUS);
    SetState(ConnectionState::Discovering);
    PostLog("Reading database.", LOG_STATUS);
    m_host.VornikBleClientDiscoverDatabase(report.connectionId);
}

void CBLEInterface::OnDisconnected(const Disconnected& report) {
    PostLog(Format("Disconnected from the device (source = 0x%x, reason= 0x%x).", report.source,
                   report.reason),
            LOG_STATUS);
    // Security level, encryption flag and queues are reset before Idle, so the next link starts
    // with none of this link's requests; Idle then notifies and clears the selection.
    m_host.VornikBleHostChangeSecurityLevel(0);
    m_encryptionRequested = false;
    ClearQueues();
    SetState(ConnectionState::Idle);
}

void CBLEInterface::OnPairingRemoved(const PairingRemoved& report) {
    // Taken out of both lists; only a device that was in the scan list is announced as debonded.
    const auto listed = TakeFirst(m_devices, report.address);
    const auto paired = TakeFirst(m_paired, report.address);
    // The host holds no pairing any more; a later bonding makes the device paired again.
    if (paired) paired->paired = false;
    if (listed) PostEvent(EV_DEVICE_DEBONDED, DeviceEntry{listed->name, report.address});
}

void CBLEInterface::OnJustWorksRequest(const JustWorksRequest& report) {
    PostLog("Pairing request received.", LOG_INFO);
    // Every request is answered at once, without asking the user.
    m_host.VornikBleHostJustWorksResult(report.address, 1, 1);
}

void CBLEInterface::OnBondingResult(const BondingResult& report) {
    // Results with no device selected are ignored; the flag is cleared so a later security error
    // can ask for encryption again.
    if (!m_selected) return;
    m_encryptionRequested = false;
    if (report.status == 0) {
        PostLog("Bonded to device 0x." + AddressToText(report.address), LOG_INFO);
        // A bonding during discovery allows one rediscovery, which OnDatabaseDiscovered uses if
        // that discovery fails.
        if (m_state == ConnectionState::Discovering) m_rediscoverPending = true;
        if (!m_selected->paired) {
            m_selected->paired = true;
            // The same object as the selection is added, so it stays shared with the scan list.
            m_paired.push_back(m_selected);
            PostEvent(EV_DEVICE_BONDED, EntryOf(*m_selected));
        }
    } else if (!m_bondRetryAllowed) {
        PostLog("Failed to bond to the device. Disconnecting...", LOG_ERROR);
        SetState(ConnectionState::Disconnecting);
    }
}

void CBLEInterface::OnEncryptionResult(const EncryptionResult& report) {
    if (report.status != 0) {
        PostEvent(EV_ENCRYPTION_FAILED);
        return;
    }
    // Writes are pumped before reads; each pump issues a queued op only when none of its kind is
    // in flight. A failed encryption only posts EV_ENCRYPTION_FAILED and leaves both queues
    // waiting.
    PumpWrites();
    PumpReads();
}

void CBLEInterface::OnConnParamUpdateRequest(const ConnParamUpdateRequest& report) {
    // Intervals are in 1.25 ms units and timeouts in 10 ms units: an interval of 24 logs 30.00ms
    // and a timeout of 500 logs 5.00s.
    PostLog(Format("Connection Parameters Update Request from device: CI(Min): %.02fms, "
                   "CI(Max): %.02fms, Slave Latency: %d, Supervision Timeout: %.02fs",
                   report.minInterval * 1.25, report.maxInterval * 1.25, report.slaveLatency,
                   report.supervisionTimeout * 0.01),
            LOG_STATUS);
    // Without a link of ours there is nothing to accept the request for.
    if (m_selected) {
        // Any request is answered while a device is selected, whatever parameters it asks for.
        m_host.VornikBleHostAcceptConnUpdate(m_selected->connectionId, report.requestId, 0);
    }
}

void CBLEInterface::OnConnParamsUpdated(const ConnParamsUpdated& report) {
    PostLog(Format("Connection Interval updated: %.02fms, Slave Latency: %d, Supervision Timeout: "
                   "%.02fs",
                   report.interval * 1.25, report.slaveLatency, report.supervisionTimeout * 0.01),
            LOG_STATUS);
}

}  // namespace mirelo

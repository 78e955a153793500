/*
 * Runs the host's start and stop and the connection state machine of one selected device. Init
 * resets the per-run flags and starts the host, while Deinit clears the scan list and queues,
 * tells the engines NotReady and stops the host. Connect picks a device from the scan list and
 * drives SetState, which makes the host calls each transition needs. Except for NotReady,
 * ConnectCancelled and refused moves, SetState then reports the new state to the engines and on
 * the event bus. The engines sit in m_listeners under a recursive lock, so a callback may call
 * back into this object.
 */
#include "ble/BLEInterface.h"

#include <algorithm>

#include "core/EventBus.h"

namespace mirelo {

namespace {

constexpr uint16_t kBatteryService = 0x180F;
constexpr uint16_t kBatteryLevel = 0x2A19;

// Connection parameters: scan interval and window left to the host, interval 30 ms,
// no slave latency, supervision timeout 5 s.
constexpr uint16_t kHostDefault = 0xFFFF;
// In 1.25 ms units: 24 × 1.25 = 30 ms.
constexpr uint16_t kConnectionInterval = 24;
// In 10 ms units: 500 × 10 ms = 5 s.
constexpr uint16_t kSupervisionTimeout = 500;

}  // namespace

CBLEInterface::CBLEInterface(MireloHost& host, AesLibrary& aes, UserPrompts& prompts,
                             BleInterfaceHooks hooks)
    : m_host(host), m_aes(aes), m_prompts(prompts), m_hooks(std::move(hooks)) {}

CBLEInterface::~CBLEInterface() {
    if (m_hostStarted) m_host.VornikBleHostDeinit();
}

// Returns 0 when started, 1 when the host init gives message id 0, 2 when the report window cannot
// be started (messageId is then zeroed); the state stays NotReady until the host reports ready.
int CBLEInterface::Init(const HostReportSink& window, uint32_t& messageId, int logFlag) {
    m_state = ConnectionState::NotReady;
    m_scanning = false;
    m_bondAttempts = 0;
    m_mitmProtection = false;
    m_bondRetryAllowed = false;
    m_selected.reset();
    m_readInProgress = false;
    m_writeInProgress = false;
    m_encryptionRequested = false;
    m_initAttempted = true;

    // A failed dongle check returns 1 before the host is touched; past this point m_hostStarted is
    // set even on results 1 and 2, so Deinit and the destructor still stop the host.
    if (!m_hooks.dongleCheck(true)) return 1;

    int result = 0;
    uint16_t ignored = 0;
    messageId = m_host.VornikBleHostInit(logFlag, 0, ignored);
    if (messageId == 0) result = 1;
    if (m_host.VornikBleHostStartWnd(window) == 0) {
        messageId = 0;
        result = 2;
    }
    // Removal of the dongle reaches the controller from the backend, so no registration for
    // device notifications is needed here.
    m_hostStarted = true;
    return result;
}

void CBLEInterface::Deinit() {
    m_devices.clear();
    // Requests queued for a link of the stopped host would stall the next run's queues.
    ClearQueues();
    if (m_hostStarted) {
        // A link ends with the host: engines learn that the tool itself ended it (the state
        // stays until the host is started again).
        ForEachListener([](IOTAObject& engine) {
            engine.OnConnectionState(static_cast<uint32_t>(ConnectionState::NotReady));
        });
        m_host.VornikBleHostDeinit();
        m_hostStarted = false;
    }
}

bool CBLEInterface::StartScan() {
    if (m_state != ConnectionState::Idle || m_scanning) return false;
    m_devices.clear();
    PostEvent(EV_SCAN_STARTED);
    m_host.VornikBleHostStartLEScan();
    return true;
}

bool CBLEInterface::Connect(const BleAddress& address) {
    // Once a device is selected, only that device can be acted on; another address is refused
    // rather than switched to.
    if (m_selected && !SameDevice(m_selected->address, address)) return false;
    if (!m_selected) {
        const auto found = std::find_if(m_devices.begin(), m_devices.end(), [&](const auto& d) {
            return SameDevice(d->address, address);
        });
        if (found == m_devices.end()) return false;
        m_selected = *found;
        // Choosing a keyboard resets the bond count and, under MITM protection, raises the host's
        // security level before connecting.
        if (m_selected->appearance == BleDevice::kAppearanceKeyboard) {
            m_bondAttempts = 0;
            if (m_mitmProtection) m_host.VornikBleHostChangeSecurityLevel(1);
        }
    }
    // For the selected device with a link under way, Connect means disconnect; SetState acts on
    // this only from Connected, so in other states this returns true with no effect.
    if (m_state != ConnectionState::Idle) {
        SetState(ConnectionState::Disconnecting);
        return true;
    }
    PostLog("Device connecting...", LOG_STATUS);
    SetState(ConnectionState::Connecting);
    // A refused attempt leaves the state idle; an idle manager selects no device, so that
    // another device can be chosen next.
    if (m_state == ConnectionState::Idle) m_selected.reset();
    return true;
}

void CBLEInterface::SetState(ConnectionState state) {
    // Repeating the current state does nothing, so a repeated report causes no second
    // notification.
    if (state == m_state) return;
    switch (state) {
        case ConnectionState::NotReady:
            return;
        case ConnectionState::Idle:
            // The selection is cleared before NotifyState, so the EV_CONNECTION_STATE posted for
            // Idle carries no address.
            m_state = state;
            if (m_selected) m_selected->ClearDatabase();
            m_selected.reset();
            break;
        case ConnectionState::Connecting:
            if (m_state != ConnectionState::Idle || !m_selected) return;
            // The device search stops first; if setting the parameters or the connect call fails,
            // the state stays Idle and nothing is reported, which Connect then detects.
            m_host.VornikBleHostStopDeviceSearch();
            if (!m_host.VornikBleHostSetConnectionParams(kHostDefault, kHostDefault,
                                                         kConnectionInterval, kConnectionInterval,
                                                         0, kSupervisionTimeout) ||
                !m_host.VornikBleHostConnect(m_selected->address)) {
                return;
            }
            m_state = state;
            m_rediscoverPending = false;
            break;
        case ConnectionState::Connected:
            if (m_state != ConnectionState::Connecting && m_state != ConnectionState::Discovering) {
                return;
            }
            m_state = state;
            break;
        case ConnectionState::ConnectCancelled:
            if (m_state != ConnectionState::Connecting) return;
            m_host.VornikBleHostCancelConnect();
            m_host.VornikBleHostChangeSecurityLevel(0);
            m_state = state;
            return;  // silent: neither the engines nor the controller are told
        case ConnectionState::Discovering:
            m_state = state;
            break;
        case ConnectionState::Disconnecting:
            // Only a connected link can be taken down; from Connecting or Discovering this is
            // ignored.
            if (m_state != ConnectionState::Connected || !m_selected) return;
            m_state = state;
            m_host.VornikBleHostCancel();
            m_host.VornikBleHostDisconnect(m_selected->connectionId);
            break;
        default:
            return;
    }
    NotifyState(state);
}

void CBLEInterface::NotifyState(ConnectionState state) {
    ForEachListener(
        [state](IOTAObject& engine) { engine.OnConnectionState(static_cast<uint32_t>(state)); });
    PostEvent(EV_CONNECTION_STATE, m_selected ? EventData{m_selected->address} : EventData{});
}

void CBLEInterface::CancelConnect() {
    if (m_selected && m_state == ConnectionState::Connecting) {
        SetState(ConnectionState::ConnectCancelled);
    }
}

int CBLEInterface::RemovePairing(const BleAddress& address) {
    const int result = m_host.VornikBleHostDebond(address);
    // The engines are told whatever the host answered.
    ForEachListener([](IOTAObject& engine) { engine.OnBondRemoved(); });
    return result;
}

bool CBLEInterface::IsPaired(const BleAddress& address) {
    uint16_t count = 0;
    PairedDeviceRecord* records = nullptr;
    if (!m_host.VornikBleHostGetPairedDeviceList(count, records)) return false;
    bool paired = false;
    // A null list counts as empty even when the fetch succeeded; the loop stops at the first
    // match.
    for (uint16_t i = 0; records && i < count && !paired; ++i) {
        paired = SameDevice(records[i].address, address);
    }
    m_host.VornikBleHostFreePairedDeviceList(records);
    return paired;
}

void CBLEInterface::AddListener(IOTAObject& engine) {
    std::lock_guard lock(m_listenerLock);
    // Registering an engine twice keeps one entry, so it is called once per notification.
    if (std::find(m_listeners.begin(), m_listeners.end(), &engine) == m_listeners.end()) {
        m_listeners.push_back(&engine);
    }
}

void CBLEInterface::RemoveListener(IOTAObject& engine) {
    std::lock_guard lock(m_listenerLock);
    const auto found = std::find(m_listeners.begin(), m_listeners.end(), &engine);
    if (found != m_listeners.end()) m_listeners.erase(found);
}

void CBLEInterface::ForEachListener(const std::function<void(IOTAObject&)>& call) {
    std::lock_guard lock(m_listenerLock);
    // By index: an engine may make further calls into this object while it is being called.
    for (size_t i = 0; i < m_listeners.size(); ++i) call(*m_listeners[i]);
}

uint16_t CBLEInterface::FindBatteryLevelHandle() const {
    if (!m_selected) return 0;
    return m_selected->FindCharacteristicHandle(BleUuid::From16(kBatteryService),
                                                BleUuid::From16(kBatteryLevel), false);
}

bool CBLEInterface::DatabaseMayBeCached() const {
    return m_selected && m_host.DatabaseMayBeCached(m_selected->connectionId);
}

}  // namespace mirelo

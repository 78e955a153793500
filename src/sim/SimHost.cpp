// The host's start and stop, scanning, links and connection parameters.

#include "sim/SimHost.h"

#include <algorithm>
#include <cmath>

#include "sim/SimPeripheral.h"

namespace mirelo::sim {

namespace {

// The ranges of the link layer: intervals 7.5 ms to 4 s, supervision timeout 100 ms to 32 s.
bool ValidParams(uint16_t minInterval, uint16_t maxInterval, uint16_t latency, uint16_t timeout) {
    return minInterval >= 6 && minInterval <= maxInterval && maxInterval <= 3200 &&
           latency <= 499 && timeout >= 10 && timeout <= 3200;
}

}  // namespace

SimHost::SimHost(EventLoop& loop, SimHostSettings settings)
    : m_settings(std::move(settings)),
      m_queue(loop, kTimerId),
      m_pairings(m_settings.pairingStoreFile),
      m_operatorMistakesLeft(m_settings.operatorMistakes) {}

SimHost::~SimHost() = default;

SimPeripheral& SimHost::AddDevice(PeripheralConfig config, std::unique_ptr<DeviceModel> model) {
    m_devices.push_back(
        std::make_unique<SimPeripheral>(*this, std::move(config), std::move(model)));
    SimPeripheral& device = *m_devices.back();
    if (const auto appear = device.Config().appearAfterMs) {
        device.m_powered = false;
        m_queue.After(*appear, [this, &device] {
            device.m_powered = true;
            TryPendingConnect();
        });
    }
    if (const auto leave = device.Config().leaveAfterMs) {
        m_queue.After(*leave, [this, &device] { DeviceLeaves(device); });
    }
    if (m_scanning) AdvertiseWhileScanning(device, m_scan);
    return device;
}

// --- reports and timing ---

void SimHost::ReportValue(HostMessageType type, HostMessageContents value) {
    if (!m_started || !m_sink) return;
    const HostReportSink sink = m_sink;
    sink(static_cast<uint32_t>(type), value);
}

void SimHost::VornikBleHostFreeMessageContents(uint32_t /*type*/, HostMessageContents contents) {
    m_outstanding.Release(contents);
}

void SimHost::Later(uint64_t delayMs, Task task) {
    m_queue.After(delayMs, [this, session = m_session, task = std::move(task)] {
        if (m_started && session == m_session) task();
    });
}

void SimHost::OnLink(const LinkPtr& link, uint64_t delayMs, Task task, bool droppable) {
    if (m_answering > 0) {
        m_held.push_back([this, link, delayMs, task = std::move(task), droppable]() mutable {
            OnLink(link, delayMs, std::move(task), droppable);
        });
        return;
    }
    if (droppable && link->state == SimLink::State::Lost) return;
    const uint64_t due = std::max(m_queue.Now() + delayMs, link->lastDue);
    link->lastDue = due;
    m_queue.At(due, [this, link, session = m_session, generation = link->generation, droppable,
                     task = std::move(task)] {
        if (!m_started || session != m_session) return;
        if (droppable && generation != link->generation) return;
        task();
    });
}

uint64_t SimHost::Scaled(double ms) const {
    const double scaled = ms * m_settings.speed;
    // A hair below a whole number is that number: 2 x 7.5 ms stays 15 ms.
    return scaled <= 0 ? 0 : static_cast<uint64_t>(std::ceil(scaled - 1e-6));
}

double SimHost::EventAt(const SimLink& link, double events) const {
    const double period = link.interval * 1.25 * m_settings.speed;
    const double now = static_cast<double>(m_queue.Now());
    if (period <= 0) return now;
    // The event at or last before now (a hair below an event's time is that event), then
    // `events` more.
    const double passed = std::floor((now - link.anchorMs) / period + 1e-6);
    return link.anchorMs + (passed + events) * period;
}

uint64_t SimHost::EventsMs(const SimLink& link, double events) const {
    const uint64_t now = m_queue.Now();
    const double at = EventAt(link, events);
    const uint64_t due = static_cast<uint64_t>(std::ceil(at - 1e-6));
    return due > now ? due - now : 0;
}

// --- start and stop ---

uint32_t SimHost::VornikBleHostInit(int /*logFlag*/, int /*reserved*/, uint16_t& ignored) {
    ignored = 0;
    if (m_started) VornikBleHostDeinit();
    if (m_settings.initFails) return 0;
    m_started = true;
    ++m_session;
    return kReportMessageId;
}

int SimHost::VornikBleHostStartWnd(HostReportSink window) {
    if (!m_started || m_settings.startFails) return 0;
    m_sink = std::move(window);
    Later(0, [this] { ReportValue(HostMessageType::InitConfirm, m_settings.initConfirm); });
    if (m_settings.hostFailure) {
        Later(m_settings.hostFailureAfterMs,
              [this] { ReportValue(HostMessageType::HostFailure, *m_settings.hostFailure); });
    }
    return 1;
}

void SimHost::VornikBleHostDeinit() {
    if (!m_started) return;
    m_started = false;
    ++m_session;
    m_scanning = false;
    m_pendingConnect.reset();
    // The radio goes quiet: every link ends for its device, and nothing more is reported.
    const auto links = std::move(m_links);
    m_links.clear();
    for (const auto& [id, link] : links) {
        link->state = SimLink::State::Closed;
        link->pairing.reset();
        SimPeripheral& device = *link->peripheral;
        if (device.m_link == link) {
            device.m_link.reset();
            device.Model().OnDisconnected();
        }
    }
}

// --- scanning ---

int SimHost::VornikBleHostStartLEScan() {
    if (!m_started) return 0;
    if (m_scanning) return 1;
    m_scanning = true;
    const uint64_t scan = ++m_scan;
    Later(0, [this] { ReportValue(HostMessageType::ScanStateChanged, {}); });
    for (const auto& device : m_devices) AdvertiseWhileScanning(*device, scan);
    if (m_settings.scanDurationMs > 0) {
        Later(m_settings.scanDurationMs, [this, scan] {
            if (!m_scanning || scan != m_scan) return;
            m_scanning = false;
            ReportValue(HostMessageType::ScanEnded, {});
        });
    }
    return 1;
}

void SimHost::AdvertiseWhileScanning(SimPeripheral& device, uint64_t scan) {
    const uint32_t interval = std::max<uint32_t>(device.Config().advertisingIntervalMs, 1);
    Later(interval, [this, &device, scan] {
        if (!m_scanning || scan != m_scan) return;
        if (device.Advertising()) {
            const PeripheralConfig& config = device.Config();
            AdvertisingReport report;
            report.address = config.address;
            report.name = config.name;
            if (config.appearance != 0) {
                report.flags = AdvertisingReport::kAppearanceValid;
                report.appearance = config.appearance;
            }
            Report(HostMessageType::AdvertisingReport, std::move(report));
        }
        AdvertiseWhileScanning(device, scan);
    });
}

void SimHost::StopScan() {
    if (!m_scanning) return;
    m_scanning = false;
    Later(0, [this] { ReportValue(HostMessageType::ScanStateChanged, {}); });
}

int SimHost::VornikBleHostStopLESearch() {
    if (!m_started) return 0;
    StopScan();
    return 1;
}

int SimHost::VornikBleHostStopDeviceSearch() { return VornikBleHostStopLESearch(); }

// --- links ---

SimPeripheral* SimHost::FindDevice(const BleAddress& address) const {
    const auto found = std::find_if(m_devices.begin(), m_devices.end(), [&](const auto& device) {
        return SameDevice(device->Config().address, address);
    });
    return found == m_devices.end() ? nullptr : found->get();
}

SimHost::LinkPtr SimHost::FindLink(uint32_t connectionId) const {
    const auto found = m_links.find(connectionId);
    return found == m_links.end() ? nullptr : found->second;
}

SimHost::LinkPtr SimHost::FindLinkTo(const BleAddress& address) const {
    for (const auto& [id, link] : m_links) {
        if (link->state != SimLink::State::Closed &&
            SameDevice(link->peripheral->Config().address, address)) {
            return link;
        }
    }
    return nullptr;
}

int SimHost::VornikBleHostSetConnectionParams(uint16_t /*scanInterval*/, uint16_t /*scanWindow*/,
                                              uint16_t minInterval, uint16_t maxInterval,
                                              uint16_t slaveLatency, uint16_t supervisionTimeout) {
    if (!m_started || !ValidParams(minInterval, maxInterval, slaveLatency, supervisionTimeout)) {
        return 0;
    }
    m_nextParams = ConnParams{minInterval, slaveLatency, supervisionTimeout};
    return 1;
}

int SimHost::VornikBleHostConnect(BleAddress address) {
    if (!m_started || m_pendingConnect) return 0;
    m_pendingConnect = PendingConnect{address, m_nextParams, ++m_connectAttempts, false};
    TryPendingConnect();
    return 1;
}

void SimHost::TryPendingConnect() {
    if (!m_pendingConnect || m_pendingConnect->tryScheduled) return;
    SimPeripheral* device = FindDevice(m_pendingConnect->address);
    // An absent or silent device, or one that does not advertise now, leaves the attempt
    // pending until it advertises or the tool cancels it.
    if (!device || !device->Advertising() || device->Config().connectSilent) return;
    m_pendingConnect->tryScheduled = true;
    const uint64_t attempt = m_pendingConnect->attempt;
    // The link is up two connection events after the device was heard.
    Later(Scaled(2 * m_pendingConnect->params.interval * 1.25), [this, device, attempt] {
        if (!m_pendingConnect || m_pendingConnect->attempt != attempt) return;
        m_pendingConnect->tryScheduled = false;
        if (!device->Advertising()) return;
        const ConnParams params = m_pendingConnect->params;
        m_pendingConnect.reset();
        if (device->Config().connectStatus != 0) {
            Report(HostMessageType::ConnectConfirm,
                   ConnectConfirm{device->Config().connectStatus, 0});
            return;
        }
        Establish(*device, params);
    });
}

void SimHost::Establish(SimPeripheral& device, const ConnParams& params) {
    auto link = std::make_shared<SimLink>();
    link->id = m_nextConnectionId++;
    link->peripheral = &device;
    link->table = AttributeTable(device.Model().Services());
    link->interval = params.interval;
    link->slaveLatency = params.slaveLatency;
    link->supervisionTimeout = params.supervisionTimeout;
    link->anchorMs = static_cast<double>(m_queue.Now());
    m_links[link->id] = link;
    device.m_link = link;
    device.Model().OnConnected();
    Report(HostMessageType::ConnectConfirm, ConnectConfirm{0, link->id});
}

int SimHost::VornikBleHostCancelConnect() {
    if (!m_started || !m_pendingConnect) return 0;
    m_pendingConnect.reset();
    Later(0, [this] {
        Report(HostMessageType::ConnectConfirm, ConnectConfirm{kStatusConnectCancelled, 0});
    });
    return 1;
}

int SimHost::VornikBleHostCancel() {
    if (!m_started) return 0;
    // The answers still on their way are dropped; the ends of links are still reported.
    for (const auto& [id, link] : m_links) ++link->generation;
    return 1;
}

int SimHost::VornikBleHostDisconnect(uint32_t connectionId) {
    const LinkPtr link = FindLink(connectionId);
    if (!m_started || !link || link->state == SimLink::State::Closed) return 0;
    // A lost link is reported at its supervision timeout, whatever the tool asks meanwhile.
    if (link->state == SimLink::State::Up) {
        EndLink(link, kSourceLocal, kReasonLocalHost, EventsMs(*link, 2));
    }
    return 1;
}

void SimHost::EndLink(LinkPtr link, uint16_t source, uint8_t reason, uint64_t delayMs) {
    const bool lost = source == kSourceLinkLoss;
    link->state = lost ? SimLink::State::Lost : SimLink::State::Closed;
    link->pairing.reset();
    if (lost) {
        // Nothing more gets through, not even what was already on its way.
        ++link->generation;
        link->lastDue = m_queue.Now();
    }
    SimPeripheral& device = *link->peripheral;
    if (device.m_link == link) {
        device.m_link.reset();
        device.Model().OnDisconnected();
    }
    OnLink(
        link, delayMs,
        [this, link, source, reason] {
            link->state = SimLink::State::Closed;
            m_links.erase(link->id);
            Report(HostMessageType::Disconnected, Disconnected{source, reason});
        },
        false);
    TryPendingConnect();
}

// --- connection parameters ---

int SimHost::VornikBleHostUpdateConnectionParams(BleAddress address, uint16_t minInterval,
                                                 uint16_t maxInterval, uint16_t slaveLatency,
                                                 uint16_t supervisionTimeout,
                                                 uint16_t /*minEventLength*/,
                                                 uint16_t /*maxEventLength*/) {
    const LinkPtr link = FindLinkTo(address);
    if (!m_started || !link ||
        !ValidParams(minInterval, maxInterval, slaveLatency, supervisionTimeout)) {
        return 0;
    }
    ApplyConnParams(link, ConnParams{minInterval, slaveLatency, supervisionTimeout});
    return 1;
}

int SimHost::VornikBleHostAcceptConnUpdate(uint32_t connectionId, uint16_t requestId,
                                           int /*reserved*/) {
    const LinkPtr link = FindLink(connectionId);
    if (!m_started || !link || link->state == SimLink::State::Closed) return 0;
    const auto found = link->paramRequests.find(requestId);
    if (found == link->paramRequests.end()) return 0;
    const ConnParamUpdateRequest request = found->second;
    link->paramRequests.erase(found);
    ApplyConnParams(
        link, ConnParams{request.minInterval, request.slaveLatency, request.supervisionTimeout});
    return 1;
}

void SimHost::ApplyConnParams(const LinkPtr& link, const ConnParams& params) {
    // The new parameters take effect, and are reported, two events later; until then the link
    // keeps its timing.
    OnLink(link, EventsMs(*link, 2), [this, link, params, at = EventAt(*link, 2)] {
        link->anchorMs = at;
        link->interval = params.interval;
        link->slaveLatency = params.slaveLatency;
        link->supervisionTimeout = params.supervisionTimeout;
        Report(HostMessageType::ConnParamsUpdated,
               ConnParamsUpdated{params.interval, params.slaveLatency, params.supervisionTimeout});
    });
}

// --- what device models ask for ---

void SimHost::DeviceDisconnect(SimPeripheral& device, uint8_t reason) {
    const LinkPtr link = device.m_link;
    if (!link) return;
    if (reason == kReasonSupervisionTimeout) {
        EndLink(link, kSourceLinkLoss, reason, Scaled(link->supervisionTimeout * 10.0));
    } else {
        EndLink(link, kSourceRemote, reason, EventsMs(*link, 1));
    }
}

void SimHost::DeviceLeaves(SimPeripheral& device) {
    device.m_powered = false;
    ++device.m_restarts;  // a restart under way does not bring it back
    if (const LinkPtr link = device.m_link) {
        EndLink(link, kSourceLinkLoss, kReasonSupervisionTimeout,
                Scaled(link->supervisionTimeout * 10.0));
    }
}

void SimHost::DeviceRestart(SimPeripheral& device, uint32_t downtimeMs, bool advertiseAgain) {
    device.m_powered = false;
    const uint64_t restart = ++device.m_restarts;
    if (const LinkPtr link = device.m_link) {
        EndLink(link, kSourceRemote, kReasonRemoteUser, EventsMs(*link, 1));
    }
    if (!advertiseAgain) return;
    m_queue.After(downtimeMs, [this, &device, restart] {
        if (device.m_restarts != restart) return;
        device.m_powered = true;
        TryPendingConnect();
    });
}

void SimHost::DeviceRequestConnParams(SimPeripheral& device, uint16_t minInterval,
                                      uint16_t maxInterval, uint16_t latency, uint16_t timeout) {
    const LinkPtr link = device.m_link;
    if (!link) return;
    const ConnParamUpdateRequest request{minInterval, maxInterval, latency, timeout,
                                         m_nextParamRequest++};
    link->paramRequests[request.requestId] = request;
    OnLink(link, EventsMs(*link, 1),
           [this, request] { Report(HostMessageType::ConnParamUpdateRequest, request); });
}

}  // namespace mirelo::sim

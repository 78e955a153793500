// The host's start and stop, scanning, links and connection parameters.

#include "sim/SimHost.h"

#include <algorithm>
#include <cmath>

#include "sim/SimPeripheral.h"

namespace mirelo::sim {

namespace {

// The ranges of the link layer: intervals 7.5 ms to 4 s, supervision timeout 100 ms to 32 s.
bool ValidParams(uint16_t minInterval, uint16_t maxInterval, uint16_t latency, uint16_t timeout) {
    // Intervals count 1.25 ms steps and timeouts count 10 ms steps: 6 is 7.5 ms, and 3200 is 4 s
    // as an interval or 32 s as a timeout. Latency counts events, up to 499.
    return minInterval >= 6 && minInterval <= maxInterval && maxInterval <= 3200 &&
           latency <= 499 && timeout >= 10 && timeout <= 3200;
}

}  // namespace

// A stand-alone host owns its world and an adapter with no link or airtime limit, so the adapter
// is never full and its links are never stretched.
SimHost::SimHost(EventLoop& loop, SimHostSettings settings)
    : m_settings(std::move(settings)),
      m_ownWorld(std::make_unique<SimWorld>(loop, kTimerId, m_settings.dumpDirectory)),
      m_ownAdapter(std::make_unique<SimAdapter>(SimAdapter::kUnlimited, SimAdapter::kUnlimited,
                                                m_settings.pairingStoreFile)),
      m_world(*m_ownWorld),
      m_adapter(*m_ownAdapter),
      m_queue(m_world.Queue()),
      m_operatorMistakesLeft(m_settings.operatorMistakes) {
    m_world.Attach(*this);
}

// A shared host holds references to the air's world and adapter.
SimHost::SimHost(SimWorld& world, SimAdapter& adapter, SimHostSettings settings)
    : m_settings(std::move(settings)),
      m_world(world),
      m_adapter(adapter),
      m_queue(m_world.Queue()),
      m_operatorMistakesLeft(m_settings.operatorMistakes) {
    m_world.Attach(*this);
}

SimHost::~SimHost() {
    m_world.Detach(*this);
    // Devices shared with other hosts live on: give back the ones this host holds.
    if (!m_ownWorld) Silence();
}

SimPeripheral& SimHost::AddDevice(PeripheralConfig config, std::unique_ptr<DeviceModel> model) {
    return m_world.AddDevice(std::move(config), std::move(model));
}

void SimHost::DeviceAdded(SimPeripheral& device) {
    // A device added during a scan joins the running scan under its current number, so it is heard
    // without a restart.
    if (m_scanning) AdvertiseWhileScanning(device, m_scan);
}

// --- reports and timing ---

void SimHost::ReportValue(HostMessageType type, HostMessageContents value) {
    // Nothing is reported before Init, after Deinit or Silence, or without a window sink.
    if (!m_started || !m_sink) return;
    // The sink is copied before the call, so a sink that replaces or clears m_sink while it runs
    // still runs to its end.
    const HostReportSink sink = m_sink;
    sink(static_cast<uint32_t>(type), value);
}

void SimHost::VornikBleHostFreeMessageContents(uint32_t /*type*/, HostMessageContents contents) {
    m_outstanding.Release(contents);
}

template <class F>
void SimHost::Schedule(uint64_t due, F task) {
    // One task object per exchange: the callable is captured as it is, not as a Task.
    m_queue.At(due, [alive = std::weak_ptr<bool>(m_alive), task = std::move(task)] {
        if (!alive.expired()) task();
    });
}

void SimHost::Later(uint64_t delayMs, Task task) {
    // Each task carries the session it was made in. Init and Silence bump m_session, so tasks left
    // over from an earlier start are dropped.
    Schedule(m_queue.Now() + delayMs, [this, session = m_session, task = std::move(task)] {
        if (m_started && session == m_session) task();
    });
}

void SimHost::OnLink(const LinkPtr& link, uint64_t delayMs, Task task, bool droppable) {
    // While m_answering is above zero, the request is kept in m_held as a closure that calls
    // OnLink again, so its due time is worked out only then.
    if (m_answering > 0) {
        m_held.push_back([this, link, delayMs, task = std::move(task), droppable]() mutable {
            OnLink(link, delayMs, std::move(task), droppable);
        });
        return;
    }
    // Droppable work for a lost link is not queued at all.
    if (droppable && link->state == SimLink::State::Lost) return;
    // A new task falls due no earlier than the link's previous one, so answers keep their order.
    // For example, a disconnect 30 ms out, queued behind a reply due at 45 ms, falls due at 45 ms.
    const uint64_t due = std::max(m_queue.Now() + delayMs, link->lastDue);
    link->lastDue = due;
    Schedule(due, [this, link, session = m_session, generation = link->generation, droppable,
                   task = std::move(task)] {
        if (!m_started || session != m_session) return;
        // Droppable tasks also stop when the link's generation has moved on, as Cancel and a link
        // loss make it do.
        if (droppable && generation != link->generation) return;
        task();
    });
}

uint64_t SimHost::Scaled(double ms) const {
    // With speed 0.5, 15 ms scales to 7.5 and rounds up to 8. A speed of 0 makes every delay 0.
    const double scaled = ms * m_settings.speed;
    // A hair below a whole number is that number: 2 x 7.5 ms stays 15 ms.
    return scaled <= 0 ? 0 : static_cast<uint64_t>(std::ceil(scaled - 1e-6));
}

double SimHost::EventAt(const SimLink& link, double events) const {
    return link.EventAt(static_cast<double>(m_queue.Now()), events);
}

uint64_t SimHost::EventsMs(const SimLink& link, double events) const {
    const uint64_t now = m_queue.Now();
    const double at = EventAt(link, events);
    // Rounded up like Scaled. An event at or before now gives 0 instead of wrapping below zero.
    const uint64_t due = static_cast<uint64_t>(std::ceil(at - 1e-6));
    return due > now ? due - now : 0;
}

// --- start and stop ---

uint32_t SimHost::VornikBleHostInit(int /*logFlag*/, int /*reserved*/, uint16_t& ignored) {
    ignored = 0;
    // A second Init tears down the running session first.
    if (m_started) VornikBleHostDeinit();
    // Once the adapter has been removed, Init keeps failing, because nothing here clears
    // m_removed.
    if (m_settings.initFails || m_removed) return 0;
    m_started = true;
    ++m_session;
    return kReportMessageId;
}

int SimHost::VornikBleHostStartWnd(HostReportSink window) {
    if (!m_started || m_settings.startFails) return 0;
    m_sink = std::move(window);
    // InitConfirm is queued on the loop, not reported inside StartWnd.
    Later(0, [this] { ReportValue(HostMessageType::InitConfirm, m_settings.initConfirm); });
    // A scripted host failure is reported hostFailureAfterMs later, and only if the same session
    // is still running.
    if (m_settings.hostFailure) {
        Later(m_settings.hostFailureAfterMs,
              [this] { ReportValue(HostMessageType::HostFailure, *m_settings.hostFailure); });
    }
    return 1;
}

void SimHost::VornikBleHostDeinit() {
    if (!m_started) return;
    Silence();
}

void SimHost::Silence() {
    m_started = false;
    // The session bump ends every queued Later and OnLink task. The scan and any pending connect
    // are dropped without a report.
    ++m_session;
    m_scanning = false;
    m_pendingConnect.reset();
    // The radio goes quiet: every link ends for its device, and nothing more is reported.
    const auto links = std::move(m_links);
    m_links.clear();
    for (const auto& [id, link] : links) {
        Close(*link);
        link->pairing.reset();
        SimPeripheral& device = *link->peripheral;
        // A device's link is cleared only if it is this link; a device that has since linked
        // elsewhere keeps that link.
        if (device.m_link == link) {
            device.m_link.reset();
            device.Model().OnDisconnected();
        }
    }
    // Other hosts may be waiting for these devices.
    m_world.Advertises();
}

void SimHost::AdapterRemoved() {
    if (m_removed) return;
    m_removed = true;
    // Whether to tell, and the sink itself, are taken before Silence turns m_started off.
    const bool tell = m_started && m_sink;
    const HostReportSink sink = m_sink;
    Silence();
    if (tell) {
        // This uses Schedule, not Later, because Later would check the session that Silence just
        // ended and drop the failure report; the sink is called directly for the same reason.
        Schedule(m_queue.Now(), [sink] {
            sink(static_cast<uint32_t>(HostMessageType::HostFailure),
                 HostMessageContents{kFailureAdapterRemoved});
        });
    }
}

// --- scanning ---

int SimHost::VornikBleHostStartLEScan() {
    if (!m_started) return 0;
    // Starting while already scanning succeeds without a new report.
    if (m_scanning) return 1;
    m_scanning = true;
    // Each scan gets a number, and advertising and end-of-scan tasks from an older scan stop once
    // they see a newer one.
    const uint64_t scan = ++m_scan;
    Later(0, [this] { ReportValue(HostMessageType::ScanStateChanged, {}); });
    for (const auto& device : m_world.Devices()) AdvertiseWhileScanning(*device, scan);
    // A scanDurationMs of 0 scans until stopped.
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
    // An interval of 0 is raised to 1 ms, so the repeating task does not run again at the same
    // instant.
    const uint32_t interval = std::max<uint32_t>(device.Config().advertisingIntervalMs, 1);
    // The task queues itself again every interval until the scan stops or a new scan starts.
    Later(interval, [this, &device, scan] {
        if (!m_scanning || scan != m_scan) return;
        // A device that does not advertise now is skipped this round but still checked at the next
        // interval.
        if (device.Advertising()) {
            const PeripheralConfig& config = device.Config();
            AdvertisingReport report;
            report.address = config.address;
            report.name = config.name;
            // An appearance of 0 means none, so the flag stays clear.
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
    // Stopping when not scanning reports nothing; the queued advertising tasks then see m_scanning
    // false and end.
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

SimHost::LinkPtr SimHost::FindLink(uint32_t connectionId) const {
    const auto found = m_links.find(connectionId);
    return found == m_links.end() ? nullptr : found->second;
}

SimHost::LinkPtr SimHost::FindLinkTo(const BleAddress& address) const {
    for (const auto& [id, link] : m_links) {
        // Closed links are skipped, so a lost link still matches its address until its timeout
        // report.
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
    // Only the minimum interval, the latency and the timeout are kept, and the next Connect uses
    // the minimum as its interval.
    m_nextParams = ConnParams{minInterval, slaveLatency, supervisionTimeout};
    return 1;
}

int SimHost::VornikBleHostConnect(BleAddress address) {
    // Only one connect can be pending, so a second Connect fails until the first ends or is
    // cancelled.
    if (!m_started || m_pendingConnect) return 0;
    // A full adapter still returns 1, and the refusal arrives later as a ConnectConfirm with
    // kStatusConnectionLimitExceeded.
    if (m_adapter.Full()) {
        Later(0, [this] {
            Report(HostMessageType::ConnectConfirm,
                   ConnectConfirm{kStatusConnectionLimitExceeded, 0});
        });
        return 1;
    }
    // Attempts are numbered, so a try queued for a cancelled attempt does not act on a newer one.
    m_pendingConnect = PendingConnect{address, m_nextParams, ++m_connectAttempts, false};
    TryPendingConnect();
    return 1;
}

void SimHost::TryPendingConnect() {
    // tryScheduled stops a second try from being queued while one is under way.
    if (!m_pendingConnect || m_pendingConnect->tryScheduled) return;
    SimPeripheral* device = m_world.Find(m_pendingConnect->address);
    // An absent or silent device, or one that does not advertise now, leaves the attempt
    // pending until it advertises or the tool cancels it.
    if (!device || !device->Advertising() || device->Config().connectSilent) return;
    m_pendingConnect->tryScheduled = true;
    const uint64_t attempt = m_pendingConnect->attempt;
    // The link is up two connection events after the device was heard.
    Later(Scaled(2 * m_pendingConnect->params.interval * 1.25), [this, device, attempt] {
        if (!m_pendingConnect || m_pendingConnect->attempt != attempt) return;
        m_pendingConnect->tryScheduled = false;
        // If the device stopped advertising meanwhile, for example because another host linked it,
        // the attempt stays pending and can be tried again.
        if (!device->Advertising()) return;
        const ConnParams params = m_pendingConnect->params;
        // The pending attempt ends here, so both a refusal and a new link leave the host free for
        // another Connect.
        m_pendingConnect.reset();
        // Another host on the adapter may have taken its last place meanwhile.
        const uint16_t status =
            m_adapter.Full() ? kStatusConnectionLimitExceeded : device->Config().connectStatus;
        if (status != 0) {
            Report(HostMessageType::ConnectConfirm, ConnectConfirm{status, 0});
            return;
        }
        Establish(*device, params);
    });
}

void SimHost::Establish(SimPeripheral& device, const ConnParams& params) {
    auto link = std::make_shared<SimLink>();
    link->id = m_nextConnectionId++;
    link->host = this;
    link->peripheral = &device;
    link->table = AttributeTable(device.Model().Services());
    link->interval = params.interval;
    link->slaveLatency = params.slaveLatency;
    link->supervisionTimeout = params.supervisionTimeout;
    // anchorMs is where the link's event timing starts, and ApplyConnParams moves it.
    link->anchorMs = static_cast<double>(m_queue.Now());
    link->speed = m_settings.speed;
    m_links[link->id] = link;
    // The adapter learns of the link before it is reported, so this link's stretch, and every
    // other link's, is set from this moment.
    m_adapter.LinkUp(*link, link->anchorMs);
    // The device now holds this link, and DeviceDisconnect and DeviceRequestConnParams find the
    // link through m_link.
    device.m_link = link;
    device.Model().OnConnected();
    Report(HostMessageType::ConnectConfirm, ConnectConfirm{0, link->id});
}

int SimHost::VornikBleHostCancelConnect() {
    if (!m_started || !m_pendingConnect) return 0;
    // Cancel succeeds only while a connect is pending, and the confirmation carries
    // kStatusConnectCancelled.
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
        // The local end is reported two of the link's events from now.
        EndLink(link, kSourceLocal, kReasonLocalHost, EventsMs(*link, 2));
    }
    return 1;
}

void SimHost::EndLink(LinkPtr link, uint16_t source, uint8_t reason, uint64_t delayMs) {
    const bool lost = source == kSourceLinkLoss;
    if (lost) {
        // A lost link is Lost, not Closed, so it keeps its place on the adapter's air until its
        // report task closes it.
        link->state = SimLink::State::Lost;
        // Nothing more gets through, not even what was already on its way.
        ++link->generation;
        // lastDue goes back to now, so the report does not wait behind answers that the generation
        // bump has dropped.
        link->lastDue = m_queue.Now();
    } else {
        Close(*link);
    }
    link->pairing.reset();
    SimPeripheral& device = *link->peripheral;
    if (device.m_link == link) {
        device.m_link.reset();
        device.Model().OnDisconnected();
    }
    // Not droppable, so the report survives Cancel and a loss's generation bump. Close inside it
    // does nothing for a link that is already closed.
    OnLink(
        link, delayMs,
        [this, link, source, reason] {
            Close(*link);
            m_links.erase(link->id);
            Report(HostMessageType::Disconnected, Disconnected{source, reason});
        },
        false);
    // The device is free again, so hosts with a pending connect to it may try.
    m_world.Advertises();
}

void SimHost::Close(SimLink& link) {
    // The check makes the adapter count each link's end once, whichever of EndLink, the report
    // task or Silence reaches it first.
    if (link.state == SimLink::State::Closed) return;
    link.state = SimLink::State::Closed;
    m_adapter.LinkClosed(link, static_cast<double>(m_queue.Now()));
}

// --- connection parameters ---

int SimHost::VornikBleHostUpdateConnectionParams(BleAddress address, uint16_t minInterval,
                                                 uint16_t maxInterval, uint16_t slaveLatency,
                                                 uint16_t supervisionTimeout,
                                                 uint16_t /*minEventLength*/,
                                                 uint16_t /*maxEventLength*/) {
    // The link is found by address, so a Lost link is found too, and an unknown address fails.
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
    // Each request id can be accepted once; it is erased before use, so a repeated accept returns
    // 0.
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
        // From this event on, the link counts its events with the new interval.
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
    // A supervision-timeout reason counts as a link loss, reported after timeout x 10 ms; for
    // example, 400 gives 4000 ms at speed 1. Any other reason is a remote end, reported at the
    // link's next event.
    if (reason == kReasonSupervisionTimeout) {
        EndLink(link, kSourceLinkLoss, reason, Scaled(link->supervisionTimeout * 10.0));
    } else {
        EndLink(link, kSourceRemote, reason, EventsMs(*link, 1));
    }
}

void SimHost::DeviceRequestConnParams(SimPeripheral& device, uint16_t minInterval,
                                      uint16_t maxInterval, uint16_t latency, uint16_t timeout) {
    const LinkPtr link = device.m_link;
    if (!link) return;
    // Request ids come from one counter for the whole host, so ids differ across this host's
    // links.
    const ConnParamUpdateRequest request{minInterval, maxInterval, latency, timeout,
                                         m_nextParamRequest++};
    // The request is stored before it is reported, so VornikBleHostAcceptConnUpdate can find it by
    // id once the report arrives one event later.
    link->paramRequests[request.requestId] = request;
    OnLink(link, EventsMs(*link, 1),
           [this, request] { Report(HostMessageType::ConnParamUpdateRequest, request); });
}

}  // namespace mirelo::sim

// The backend's start and stop, the polling of the bus on the loop, and the reports.

#include "bluez/BluezHost.h"

#include <algorithm>
#include <string_view>

#include "bluez/BluezSession.h"
#include "core/EventBus.h"

namespace mirelo::bluez {

namespace {

constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kDBusService = "org.freedesktop.DBus";
constexpr const char* kDBusPath = "/org/freedesktop/DBus";
constexpr const char* kAgentManager = "org.bluez.AgentManager1";

// The prefix ends in "/" so that cutting it from an adapter path leaves the bare name:
// "/org/bluez/hci0" gives "hci0".
constexpr std::string_view kAdapterPrefix = "/org/bluez/";

// The names of the adapters among the objects, as bluetoothd lists them ("hci0").
std::vector<std::string> AdapterNames(const ObjectTree& objects) {
    std::vector<std::string> names;
    for (const auto& [path, interfaces] : objects) {
        const std::string& text = path;
        // rfind at position 0 is a starts-with test. Only objects with the adapter interface
        // count, so device objects below an adapter are skipped.
        if (interfaces.count(kAdapterInterface) && text.rfind(kAdapterPrefix, 0) == 0) {
            names.push_back(text.substr(kAdapterPrefix.size()));
        }
    }
    return names;
}

// The path of the adapter called `name`, or of the first adapter when `name` is empty; empty
// when there is no such adapter.
std::string NamedAdapterPath(const ObjectTree& objects, const std::string& name) {
    const auto names = AdapterNames(objects);
    if (names.empty()) return {};
    // "First" follows the ObjectTree's iteration order.
    if (name.empty()) return std::string(kAdapterPrefix) + names.front();
    for (const std::string& known : names) {
        if (known == name) return std::string(kAdapterPrefix) + known;
    }
    return {};
}

}  // namespace

BluezHost::BluezHost(EventLoop& loop, BluezHostSettings settings)
    : m_loop(loop), m_settings(std::move(settings)), m_names(m_settings.pairingNamesFile) {}

// Ending a running session here sends its Disconnect, StopDiscovery and UnregisterAgent calls
// before the connection closes.
BluezHost::~BluezHost() { VornikBleHostDeinit(); }

AdapterProbe BluezHost::ProbeAdapter() {
    AdapterProbe probe;
    try {
        // A connection of its own: the check also runs while the host is stopped.
        const auto connection = sdbus::createSystemBusConnection();
        const auto bus = sdbus::createProxy(*connection, kDBusService, kDBusPath);
        bool running = false;
        bus->callMethod("NameHasOwner")
            .onInterface(kDBusService)
            .withArguments(std::string(kBluezService))
            .storeResultsTo(running);
        // Nobody owns org.bluez, so the presence stays NoService, the default.
        if (!running) return probe;
        const auto root = sdbus::createProxy(*connection, kBluezService, "/");
        ObjectTree objects;
        root->callMethod("GetManagedObjects").onInterface(kObjectManager).storeResultsTo(objects);
        probe.adapters = AdapterNames(objects);
        probe.wanted = m_settings.adapter;
        // An empty adapter setting accepts any adapter; a named one must equal a listed name
        // exactly.
        if (probe.adapters.empty()) {
            probe.presence = AdapterPresence::NoAdapter;
        } else if (!m_settings.adapter.empty() &&
                   std::find(probe.adapters.begin(), probe.adapters.end(), m_settings.adapter) ==
                       probe.adapters.end()) {
            probe.presence = AdapterPresence::NotNamed;
        } else {
            probe.presence = AdapterPresence::Present;
        }
    } catch (const sdbus::Error& error) {
        // bluetoothd's policy admits only some users; otherwise there is no system bus, or
        // bluetoothd did not answer.
        if (error.getName() == "org.freedesktop.DBus.Error.AccessDenied") {
            // Any other bus error leaves the presence at NoService.
            probe.presence = AdapterPresence::NoAccess;
        }
    }
    return probe;
}

void BluezHost::SetDeviceChangeHandler(std::function<void(uint32_t code)> handler) {
    m_deviceChange = std::move(handler);
}

// --- start and stop ---

uint32_t BluezHost::VornikBleHostInit(int /*logFlag*/, int /*reserved*/, uint16_t& ignored) {
    // A repeated Init first ends the running session, so at most one session exists.
    ignored = 0;
    VornikBleHostDeinit();
    auto session = std::make_unique<Session>();
    try {
        session->connection = sdbus::createSystemBusConnection();
        const auto root = sdbus::createProxy(*session->connection, kBluezService, "/");
        // The one synchronous call: what bluetoothd knows when the host starts.
        root->callMethod("GetManagedObjects")
            .onInterface(kObjectManager)
            .storeResultsTo(session->objects);
    } catch (const sdbus::Error&) {
        // On a bus failure, 0 reports the failure and the half-built session is dropped.
        return 0;
    }
    // On failure this leaves m_adapterPath empty, which makes AdapterPath() empty again.
    m_adapterPath = NamedAdapterPath(session->objects, m_settings.adapter);
    if (m_adapterPath.empty()) return 0;
    // The path came from an object that carries kAdapterInterface, so the pointer is used without
    // a test.
    const Properties* adapter = InterfaceOf(session->objects, m_adapterPath, kAdapterInterface);
    // Records whether a discovery is already running when the host starts; a missing property
    // counts as not discovering.
    session->discovering = PropertyOf<bool>(*adapter, "Discovering").value_or(false);
    session->cache = ReadGattCachePolicy(m_settings.mainConfPath);
    // m_cachePolicyLogged outlives sessions, so restarts of the host do not repeat the warning.
    if (session->cache != GattCache::No && !m_cachePolicyLogged) {
        m_cachePolicyLogged = true;
        PostLog("bluetoothd keeps the GATT databases of " +
                    std::string(session->cache == GattCache::Always ? "all devices"
                                                                    : "paired devices") +
                    " (Cache = " + GattCacheText(session->cache) + " in " +
                    m_settings.mainConfPath.string() +
                    "). Unpaired devices are removed from bluetoothd before the tool connects "
                    "to them again; a paired device that restarts into other firmware may be "
                    "served its old database. On upgrade stations set \"Cache = no\" in "
                    "section [GATT] and restart bluetoothd (sudo systemctl restart bluetooth).",
                LOG_WARNING);
    }
    // The session must be installed first: Subscribe and ExportAgent reach the connection through
    // m_session. The poll timer starts last.
    m_session = std::move(session);
    Subscribe();
    ExportAgent();
    m_loop.SetTimer(kTimerId, kPollPeriodMs, [this] { Poll(); });
    return kReportMessageId;
}

int BluezHost::VornikBleHostStartWnd(HostReportSink window) {
    if (!m_session) return 0;
    m_session->sink = std::move(window);
    // The InitConfirm is queued. It reaches the window only when a drain posted after a poll runs.
    ReportValue(HostMessageType::InitConfirm, uint32_t{1});
    return 1;
}

void BluezHost::VornikBleHostDeinit() {
    if (!m_session) return;
    // The timer goes first, so no poll runs on a session that is being torn down.
    m_loop.KillTimer(kTimerId);
    // The links and the scan of the tool end with it; the calls go out as the connection
    // closes.
    for (const auto& [id, link] : m_session->links) {
        Fire(link->devicePath, kDeviceInterface, "Disconnect");
    }
    // Discovery is stopped only when a session flag shows that this host asked for one.
    if (m_session->scanWanted || m_session->connectDiscovery) StopDiscovery();
    // Without an `onFailure`, and with an empty reply handler, a failed UnregisterAgent goes
    // unnoticed.
    Send(
        [&] {
            Proxy("/org/bluez")
                .callMethodAsync("UnregisterAgent")
                .onInterface(kAgentManager)
                .withArguments(sdbus::ObjectPath(kAgentPath))
                .uponReplyInvoke([](const sdbus::Error*) {});
        },
        nullptr);
    // Queued reports and delayed tasks go with the session, so none of them runs after a stop.
    m_session.reset();
}

// --- the loop ---

void BluezHost::Poll() {
    // Keeps Poll from re-entering while it is still handling messages, for example when a handler
    // runs a nested loop that reaches Poll again.
    if (!m_session || m_processing) return;
    m_processing = true;
    bool lost = false;
    try {
        // processPendingRequest returns true while it handled a message, so this empties the queue
        // in one tick.
        while (m_session->connection->processPendingRequest()) {
        }
    } catch (const sdbus::Error&) {
        lost = true;  // the bus went away
    }
    m_processing = false;
    // The session stays. The removal is queued like a report, so the reports gathered before it
    // reach the window first.
    if (lost) {
        // Nothing more comes from this connection: stop polling it, and tell the controller once.
        m_loop.KillTimer(kTimerId);
        NotifyDeviceRemoved();
    }
    // Due retries and settle checks run before the drain is posted, so the reports they produce go
    // out in the same drain.
    RunDueTasks();
    CheckSettles();
    PostDrain();
}

void BluezHost::PostDrain() {
    // At most one drain task waits on the loop; the flag clears when that task runs.
    if (!m_session || m_session->reports.empty() || m_drainPosted) return;
    m_drainPosted = true;
    // If the host is destroyed before the task runs, the weak pointer has expired and `this` is
    // never touched.
    m_loop.Post([this, alive = std::weak_ptr<bool>(m_alive)] {
        if (!alive.lock()) return;
        m_drainPosted = false;
        DrainReports();
    });
}

void BluezHost::DrainReports() {
    // One at a time from the front: a nested loop in the window may drain further reports.
    Session* session = m_session.get();
    // The session is checked again before every report, because a report's handler may stop or
    // restart the host; reports of an ended session are then not run.
    while (m_session && m_session.get() == session && !session->reports.empty()) {
        const Task report = std::move(session->reports.front());
        session->reports.pop_front();
        report();
    }
}

void BluezHost::ReportValue(HostMessageType type, HostMessageContents value) {
    if (!m_session) return;
    m_session->reports.push_back([this, type, value] {
        // The sink is read when the report runs, and it is copied first so that replacing it
        // during the call does not destroy the function being run.
        const HostReportSink sink = m_session->sink;
        if (sink) sink(static_cast<uint32_t>(type), value);
    });
}

void BluezHost::NotifyDeviceRemoved() {
    if (!m_session) return;
    m_session->reports.push_back([this] {
        if (m_deviceChange) m_deviceChange(kDeviceRemoveComplete);
    });
}

void BluezHost::VornikBleHostFreeMessageContents(uint32_t /*type*/, HostMessageContents contents) {
    m_outstanding.Release(contents);
}

void BluezHost::Later(uint64_t delayMs, Task task) {
    // Without a session, the task is dropped.
    if (m_session) m_session->later.emplace(m_loop.Now() + delayMs, std::move(task));
}

void BluezHost::RunDueTasks() {
    Session* session = m_session.get();
    // Each task is erased before it runs, so a task that schedules Later(0, ...) has its new task
    // run in this same pass.
    while (m_session && m_session.get() == session && !session->later.empty() &&
           session->later.begin()->first <= m_loop.Now()) {
        const Task task = std::move(session->later.begin()->second);
        session->later.erase(session->later.begin());
        task();
    }
}

sdbus::IProxy& BluezHost::Proxy(const std::string& path) {
    // Proxies are cached per path for the session's life: operator[] inserts an empty slot, which
    // is filled on the first use.
    auto& proxy = m_session->proxies[path];
    if (!proxy) proxy = sdbus::createProxy(*m_session->connection, kBluezService, path);
    return *proxy;
}

void BluezHost::Send(const std::function<void()>& call,
                     std::function<void(const sdbus::Error&)> onFailure) {
    try {
        call();
    } catch (const sdbus::Error& error) {
        // The error is copied into the task, and `onFailure` runs on a later poll, so the caller's
        // own call always returns before its failure handler runs.
        if (onFailure) Later(0, [onFailure = std::move(onFailure), error] { onFailure(error); });
    }
}

void BluezHost::Fire(const std::string& path, const char* interface, const char* method) {
    Send(
        [&] {
            Proxy(path).callMethodAsync(method).onInterface(interface).uponReplyInvoke(
                [](const sdbus::Error*) {});
        },
        nullptr);
}

void BluezHost::Subscribe() {
    sdbus::IConnection& connection = *m_session->connection;
    // Each handler is wrapped so that an argument mismatch does not leave the connection's
    // processing. Poll would take such an escaping sdbus::Error for a lost bus.
    const auto handler = [this](void (BluezHost::*member)(sdbus::Message&)) {
        return [this, member](sdbus::Message& message) {
            try {
                (this->*member)(message);
            } catch (const sdbus::Error&) {
                // A signal with other arguments than bluetoothd's is not acted on.
            }
        };
    };
    m_session->matches.push_back(connection.addMatch(
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        handler(&BluezHost::OnInterfacesAdded)));
    m_session->matches.push_back(connection.addMatch(
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        handler(&BluezHost::OnInterfacesRemoved)));
    m_session->matches.push_back(
        connection.addMatch("type='signal',interface='org.freedesktop.DBus.Properties',"
                            "member='PropertiesChanged',path_namespace='/org/bluez'",
                            handler(&BluezHost::OnPropertiesChanged)));
    m_session->matches.push_back(
        connection.addMatch("type='signal',interface='org.bluez.Device1',member='Disconnected',"
                            "path_namespace='/org/bluez'",
                            handler(&BluezHost::OnDeviceDisconnected)));
    // Only the bus daemon's owner changes for org.bluez are matched: bluetoothd starting or
    // stopping.
    m_session->matches.push_back(
        connection.addMatch("type='signal',sender='org.freedesktop.DBus',"
                            "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                            "arg0='org.bluez'",
                            handler(&BluezHost::OnNameOwnerChanged)));
}

// --- connection parameters: bluetoothd offers no call for them ---

int BluezHost::VornikBleHostSetConnectionParams(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t,
                                                uint16_t) {
    // bluetoothd has no call for these parameters, so they are dropped. Success depends only on a
    // started host.
    return m_session ? 1 : 0;
}

int BluezHost::VornikBleHostUpdateConnectionParams(BleAddress, uint16_t, uint16_t, uint16_t,
                                                   uint16_t, uint16_t, uint16_t) {
    // Accepted and left to the adapter: no ConnParamsUpdated follows.
    return m_session ? 1 : 0;
}

// Accepted whenever the host is started; the request is not passed to bluetoothd.
int BluezHost::VornikBleHostAcceptConnUpdate(uint32_t, uint16_t, int) { return m_session ? 1 : 0; }

}  // namespace mirelo::bluez

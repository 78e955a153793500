/*
 * Brings up a private bus with a mock BlueZ on it, step by step. A permissive bus configuration is
 * written into the temporary directory. dbus-daemon is started, the address it prints is read, and
 * the test connects to it. python-dbusmock then runs with the template, with that bus as its
 * system bus, and the code waits until org.bluez is owned. Last, the peer program is started with
 * the fleet JSON and awaited until it prints "ready". Failures end up as text in m_error instead
 * of being thrown. WaitFor drives the test's own connection by polling its descriptor and handling
 * pending messages. Property, Objects and StartTool serve the tests once everything is up.
 */
#include "bluez_mock/MockBluez.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "sim/FleetFile.h"

namespace mirelo::test {

namespace {

// Applies to each start step on its own, so a full start may take up to three times this.
constexpr uint32_t kStartTimeoutMs = 15000;

// The bus listens on a socket in the temporary directory; the default policy lets any user own any
// name, send to any destination and eavesdrop.
std::string BusConfig(const std::filesystem::path& socket) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
           socket.string() + R"(</listen>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";
}

}  // namespace

// Exceptions from Start (file system or sdbus) become m_error, so the constructor never throws; a
// false return that left no message gets a generic one.
MockBluez::MockBluez(const Options& options) {
    try {
        if (!Start(options) && m_error.empty()) m_error = "the mock did not start";
    } catch (const std::exception& e) {
        m_error = e.what();
    }
}

bool MockBluez::Start(const Options& options) {
    std::filesystem::create_directories(DumpDirectory());
    const auto config = m_dir.Write("bus.conf", BusConfig(m_dir / "bus"));
    m_daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--print-address=1",
                                 "--config-file=" + config.string()},
        ChildProcess::Options{});
    // With --print-address=1 the daemon writes its address and a newline on standard output, so
    // the first newline shows it is ready and the address is complete.
    if (!m_daemon->ReadUntil([](const std::string& out,
                                const std::string&) { return out.find('\n') != std::string::npos; },
                             kStartTimeoutMs)) {
        m_error = "dbus-daemon did not start: " + m_daemon->Err();
        return false;
    }
    // The address is the text before that newline.
    m_address = m_daemon->Out().substr(0, m_daemon->Out().find('\n'));
    // A connection to an explicit address, although the daemon's configuration declares it a
    // system bus.
    m_bus = sdbus::createSessionBusConnectionWithAddress(m_address);

    // Both dbusmock and the peer find the private bus through DBUS_SYSTEM_BUS_ADDRESS, which
    // replaces any inherited value.
    const ChildProcess::Options onBus{{{"DBUS_SYSTEM_BUS_ADDRESS", m_address}}, {}};
    m_dbusmock = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "-l",
                                 (m_dir / "dbusmock.log").string(), "-t", MIRELO_MOCK_TEMPLATE},
        onBus);
    if (!WaitForName("org.bluez", kStartTimeoutMs)) {
        // Wait reads the rest of its output and ends it if it is still running, so its standard
        // error is complete for the message.
        m_dbusmock->Wait(1000);
        m_error = "the mock did not start: " + m_dbusmock->Err();
        return false;
    }
    m_mock = sdbus::createProxy(*m_bus, "org.bluez", "/");

    // An empty fleetJson selects FleetFile::DefaultText.
    const std::string fleet =
        options.fleetJson.empty() ? sim::FleetFile::DefaultText() : options.fleetJson;
    std::vector<std::string> peerArgs{MIRELO_MOCK_PEER, "--fleet",
                                      m_dir.Write("fleet.json", fleet).string(), "--dump",
                                      DumpDirectory().string()};
    if (options.known) peerArgs.push_back("--known");
    // In the temporary directory, so that nothing the devices read comes from the test's own.
    m_peer = std::make_unique<ChildProcess>(peerArgs,
                                            ChildProcess::Options{onBus.environment, m_dir.Path()});
    // The peer announces that it is ready with a "ready" line on standard output.
    if (!m_peer->ReadUntil(
            [](const std::string& out, const std::string&) {
                return out.find("ready\n") != std::string::npos;
            },
            kStartTimeoutMs)) {
        m_peer->Wait(1000);
        m_error = "the peer did not start: " + m_peer->Err();
        return false;
    }
    return true;
}

bool MockBluez::WaitForName(const std::string& name, uint32_t timeoutMs) {
    // Asks the bus daemon's NameHasOwner again on each round of WaitFor until the name is owned or
    // the time runs out.
    const auto daemon = sdbus::createProxy(*m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    return WaitFor(
        [&] {
            bool owned = false;
            daemon->callMethod("NameHasOwner")
                .onInterface("org.freedesktop.DBus")
                .withArguments(name)
                .storeResultsTo(owned);
            return owned;
        },
        timeoutMs);
}

// The deadline is checked only between calls, so `done` is always called at least once, and a slow
// `done` can run past the deadline.
bool MockBluez::WaitFor(const std::function<bool()>& done, uint32_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        // Signals of the bus wake the wait early; the condition is looked at again at least
        // every 20 ms.
        const auto data = m_bus->getEventLoopPollData();
        pollfd fd{data.fd, data.events, 0};
        ::poll(&fd, 1, 20);
        // Drains every pending message, so that signal handlers and asynchronous replies run here
        // on the test's thread.
        while (m_bus->processPendingRequest()) {
        }
    }
    return true;
}

// "00:02:5b:00:a5:a5" becomes "/org/bluez/hci0/dev_00_02_5B_00_A5_A5": colons turn into
// underscores and letters into upper case.
std::string MockBluez::DevicePath(const std::string& address) {
    std::string name = address;
    std::replace(name.begin(), name.end(), ':', '_');
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    return std::string(kAdapterPath) + "/dev_" + name;
}

sdbus::Variant MockBluez::Property(const std::string& path, const std::string& interface,
                                   const std::string& name) {
    // Each call makes a new proxy and a blocking Properties.Get, so the value is current as the
    // mock sees it.
    const auto object = sdbus::createProxy(*m_bus, "org.bluez", path);
    sdbus::Variant value;
    object->callMethod("Get")
        .onInterface("org.freedesktop.DBus.Properties")
        .withArguments(interface, name)
        .storeResultsTo(value);
    return value;
}

std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>
MockBluez::Objects() {
    std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>
        objects;
    // A single ObjectManager call on "/" returns the whole tree with every interface and property.
    m_mock->callMethod("GetManagedObjects")
        .onInterface("org.freedesktop.DBus.ObjectManager")
        .storeResultsTo(objects);
    return objects;
}

std::unique_ptr<ChildProcess> MockBluez::StartTool(const std::vector<std::string>& args,
                                                   const std::string& runtimeName) {
    const auto home = m_dir / "home";
    const auto runtime = m_dir / runtimeName;
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    // The runtime directory is restricted to its owner; calls with the same runtimeName share one
    // directory.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::vector<std::string> argv{MIRELO_OTA_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    options.environment = {{"DBUS_SYSTEM_BUS_ADDRESS", m_address},
                           {"HOME", home.string()},
                           {"XDG_CONFIG_HOME", (home / ".config").string()},
                           {"XDG_DATA_HOME", (home / ".local/share").string()},
                           {"XDG_RUNTIME_DIR", runtime.string()}};
    // Relative paths given to the tool resolve inside the temporary directory.
    options.workingDirectory = m_dir.Path();
    return std::make_unique<ChildProcess>(argv, options);
}

}  // namespace mirelo::test

/*
 * Starts python-dbusmock with its logind template as a child process whose system bus is the
 * test's bus, then polls the bus daemon until the logind name has an owner. Once the name is
 * owned, it keeps a proxy to the manager object. Inhibitors, AnnounceSleep and RefuseLocks all go
 * through that proxy, so they need a start that left Error() empty. The last two use dbusmock's
 * own Mock interface to emit a signal or swap in a method body.
 */
#include "bluez_mock/MockLogind.h"

#include <chrono>
#include <thread>
#include <tuple>

namespace mirelo::test {

namespace {

constexpr uint32_t kStartTimeoutMs = 15000;
constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

}  // namespace

// The constructor never throws. A false return without its own message, or any std::exception
// thrown while starting, ends up in m_error.
MockLogind::MockLogind(const std::string& busAddress, const std::filesystem::path& logFile) {
    try {
        if (!Start(busAddress, logFile) && m_error.empty()) m_error = "the mock did not start";
    } catch (const std::exception& e) {
        m_error = e.what();
    }
}

bool MockLogind::Start(const std::string& busAddress, const std::filesystem::path& logFile) {
    // The test's own connection, used both for polling the name and for the manager proxy.
    m_bus = sdbus::createSessionBusConnectionWithAddress(busAddress);
    // Setting DBUS_SYSTEM_BUS_ADDRESS for the child makes its --system bus the test's bus.
    m_dbusmock = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "-l",
                                 logFile.string(), "--template", "logind"},
        ChildProcess::Options{{{"DBUS_SYSTEM_BUS_ADDRESS", busAddress}}, {}});
    // Nothing else on the test's connection needs handling meanwhile: the name is asked for
    // every 20 ms.
    const auto daemon = sdbus::createProxy(*m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    // The deadline is checked before each poll, and each poll follows a 20 ms sleep, so 15000 ms
    // allows about 750 polls.
    for (bool owned = false; !owned;) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // Waits on the child, with 1000 as the limit, before its error output is read into the
            // message.
            m_dbusmock->Wait(1000);
            m_error = "the logind mock did not start: " + m_dbusmock->Err();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        daemon->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(kService))
            .storeResultsTo(owned);
    }
    // The manager proxy is only created once the name has an owner, so later calls reach the mock.
    m_manager = sdbus::createProxy(*m_bus, kService, kPath);
    return true;
}

std::vector<MockLogind::Inhibitor> MockLogind::Inhibitors() {
    std::vector<
        sdbus::Struct<std::string, std::string, std::string, std::string, uint32_t, uint32_t>>
        listed;
    // Each listed inhibitor has six fields; only the first four are kept, and the two trailing
    // integers are dropped.
    m_manager->callMethod("ListInhibitors").onInterface(kManager).storeResultsTo(listed);
    std::vector<Inhibitor> inhibitors;
    for (const auto& entry : listed) {
        inhibitors.push_back(
            {std::get<0>(entry), std::get<1>(entry), std::get<2>(entry), std::get<3>(entry)});
    }
    return inhibitors;
}

void MockLogind::AnnounceSleep(bool sleeping) {
    // With signature "b" and one boolean variant, the mock emits PrepareForSleep on the manager
    // interface as if logind sent it.
    m_manager->callMethod("EmitSignal")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string(kManager), std::string("PrepareForSleep"), std::string("b"),
                       std::vector<sdbus::Variant>{sdbus::Variant(sleeping)});
}

// Redefines Inhibit (in "ssss", out "h") with Python code that raises AccessDenied, so every later
// Inhibit call on this mock fails.
void MockLogind::RefuseLocks() {
    m_manager->callMethod("AddMethod")
        .onInterface("org.freedesktop.DBus.Mock")
        .withArguments(std::string(kManager), std::string("Inhibit"), std::string("ssss"),
                       std::string("h"),
                       std::string("raise dbus.exceptions.DBusException('Permission denied', "
                                   "name='org.freedesktop.DBus.Error.AccessDenied')"));
}

}  // namespace mirelo::test

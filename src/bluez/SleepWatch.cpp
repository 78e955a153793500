/*
 * Passes logind's sleep announcements to the controller. Start builds the connection, the logind
 * proxy and the signal match in a Bus, asks for the first lock, and then arms a loop timer whose
 * Poll drains pending bus messages. Signal handlers only queue each announcement; after
 * dispatching, Poll replays the queue through Apply, which sends the power code and either
 * releases the delay lock or asks for a new one. The Inhibit reply arrives through the same
 * dispatch. When the connection fails, Poll drops the Bus, which stops the timer and takes the
 * lock with it.
 */
#include "bluez/SleepWatch.h"

#include <sdbus-c++/sdbus-c++.h>

#include <optional>

#include "core/EventBus.h"

namespace mirelo::bluez {

namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";

}  // namespace

struct SleepWatch::Bus {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> manager;
    sdbus::Slot announcements;
    std::optional<sdbus::UnixFd> lock;  // closing it releases the lock
};

SleepWatch::SleepWatch(EventLoop& loop, std::function<void(uint32_t code)> onPower)
    : m_loop(loop), m_onPower(std::move(onPower)) {}

SleepWatch::~SleepWatch() {
    // The timer is set only after m_bus is stored, and Poll kills it when it drops the Bus, so it
    // needs killing only while m_bus is present.
    if (m_bus) m_loop.KillTimer(kTimerId);
}

void SleepWatch::Start() {
    // After a lost connection m_bus is empty, so Start can connect again.
    if (m_bus) return;
    auto bus = std::make_unique<Bus>();
    try {
        bus->connection = sdbus::createSystemBusConnection();
        bus->manager = sdbus::createProxy(*bus->connection, kLogindService, kLogindPath);
        bus->announcements = bus->connection->addMatch(
            std::string("type='signal',sender='") + kLogindService + "',path='" + kLogindPath +
                "',interface='" + kManagerInterface + "',member='PrepareForSleep'",
            [this](sdbus::Message& message) { OnPrepareForSleep(message); });
    } catch (const sdbus::Error& error) {
        // The partly built Bus is discarded and m_bus stays empty, so Poll and HoldsLock see no
        // connection.
        NoteUnwatched(error.getMessage());
        return;
    }
    m_bus = std::move(bus);
    AskForLock();
    m_loop.SetTimer(kTimerId, kPollPeriodMs, [this] { Poll(); });
}

bool SleepWatch::HoldsLock() const { return m_bus && m_bus->lock.has_value(); }

void SleepWatch::Poll() {
    // m_processing keeps Poll from being entered again while it is dispatching.
    if (!m_bus || m_processing) return;
    m_processing = true;
    bool lost = false;
    try {
        // processPendingRequest returns true while it handled a message, so this empties the queue
        // without blocking.
        while (m_bus->connection->processPendingRequest()) {
        }
    } catch (const sdbus::Error& error) {
        lost = true;
        NoteUnwatched(error.getMessage());
    }
    m_processing = false;
    // The controller hears of the announcements after the messages are handled, in their order.
    const std::vector<bool> announced = std::move(m_announced);
    m_announced.clear();
    for (const bool sleeping : announced) Apply(sleeping);
    if (lost) {
        // Nothing more comes from this connection; its lock ends with it.
        m_loop.KillTimer(kTimerId);
        m_bus.reset();
    }
}

void SleepWatch::OnPrepareForSleep(sdbus::Message& message) {
    try {
        bool sleeping = false;
        message >> sleeping;
        m_announced.push_back(sleeping);
    } catch (const sdbus::Error&) {
        // An announcement with other arguments than logind's is not acted on.
    }
}

void SleepWatch::AskForLock() {
    // Only one request at a time, and none while a lock is held.
    if (!m_bus || m_asking || m_bus->lock) return;
    try {
        m_bus->manager->callMethodAsync("Inhibit")
            .onInterface(kManagerInterface)
            .withArguments(std::string("sleep"), std::string(kWho), std::string(kWhy),
                           std::string("delay"))
            .uponReplyInvoke([this](const sdbus::Error* error, sdbus::UnixFd lock) {
                OnInhibitReply(error, std::move(lock));
            });
        // Set only once the call has gone out; if it throws, m_asking stays false and a later
        // wake-up asks again.
        m_asking = true;
    } catch (const sdbus::Error& error) {
        NoteUnwatched(error.getMessage());
    }
}

void SleepWatch::OnInhibitReply(const sdbus::Error* error, sdbus::UnixFd lock) {
    m_asking = false;
    // A refused lock is not asked for again until the next wake-up calls AskForLock.
    if (error) {
        NoteUnwatched(error->getMessage());
        return;
    }
    // A lock granted while the computer goes to sleep would hold the sleep up: it is let go.
    if (!m_sleeping) m_bus->lock = std::move(lock);
}

void SleepWatch::Apply(bool sleeping) {
    // Repeated announcements of the same state are dropped, and an initial wake-up announcement
    // does nothing because m_sleeping starts false.
    if (sleeping == m_sleeping) return;
    m_sleeping = sleeping;
    if (sleeping) {
        // Suspend is handed on before the lock is released, so the controller acts while the sleep
        // is still held off.
        if (m_onPower) m_onPower(kPowerSuspend);
        // The host is stopped: the computer may sleep now.
        if (m_bus) m_bus->lock.reset();
    } else {
        if (m_onPower) m_onPower(kPowerResume);
        AskForLock();
    }
}

void SleepWatch::NoteUnwatched(const std::string& reason) {
    // m_noted is never reset, so only the first failure reaches the log, even across reconnects.
    if (m_noted) return;
    m_noted = true;
    PostLog("The tool is not told when this computer sleeps (" + reason +
                "); the Bluetooth links are not stopped before it does.",
            LOG_INFO);
}

}  // namespace mirelo::bluez

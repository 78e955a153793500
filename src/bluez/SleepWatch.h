#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/EventLoop.h"

namespace sdbus {
class Message;
class Error;
class UnixFd;
}  // namespace sdbus

namespace mirelo::bluez {

// Follows the computer's sleep through logind on the system bus and hands it to the controller
// as the power notifications of a suspend and a resume. A delay inhibitor lock is held while
// the computer is awake, so that the host can be stopped before the computer sleeps: when logind
// announces the sleep, the suspend is handed on first and the lock released afterwards; when it
// announces the wake-up, the resume is handed on and a new lock taken. Everything runs on the
// loop thread: a repeating loop timer (kTimerId) handles the connection's pending messages and
// the lock is asked for with an asynchronous call, so nothing waits on logind. Without logind
// (or when it refuses the lock) the tool works on without it and says so once in the status
// log.
class SleepWatch {
public:
    static constexpr uint32_t kTimerId = 0x5EE9;
    static constexpr uint32_t kPollPeriodMs = 50;
    // The power notification codes the controller takes.
    static constexpr uint32_t kPowerSuspend = 4;
    static constexpr uint32_t kPowerResume = 7;
    // What logind shows of the lock (`systemd-inhibit --list`).
    static constexpr const char* kWho = "mirelo-ota";
    static constexpr const char* kWhy =
        "Stops the Bluetooth links and the firmware upgrade before the computer sleeps";

    // `onPower` gets kPowerSuspend and kPowerResume on the loop thread.
    SleepWatch(EventLoop& loop, std::function<void(uint32_t code)> onPower);
    ~SleepWatch();
    SleepWatch(const SleepWatch&) = delete;
    SleepWatch& operator=(const SleepWatch&) = delete;

    // Connects to the system bus (the one DBUS_SYSTEM_BUS_ADDRESS names, else the usual one),
    // listens for logind's announcements and asks for the lock.
    void Start();
    // Whether the lock is held now.
    bool HoldsLock() const;
    // Handles the pending messages now, as the timer does.
    void Poll();

private:
    void OnPrepareForSleep(sdbus::Message& message);
    void OnInhibitReply(const sdbus::Error* error, sdbus::UnixFd lock);
    void AskForLock();
    // Hands on the sleep (true) or the wake-up (false), once per change.
    void Apply(bool sleeping);
    // Tells the status log, once, that the computer's sleep is not followed.
    void NoteUnwatched(const std::string& reason);

    // The connection, the announcements' subscription and the lock; gone when the bus is.
    struct Bus;

    EventLoop& m_loop;
    std::function<void(uint32_t)> m_onPower;
    std::unique_ptr<Bus> m_bus;
    std::vector<bool> m_announced;  // logind's announcements not yet handed on
    bool m_asking = false;          // an Inhibit call is on its way
    bool m_sleeping = false;
    bool m_noted = false;
    bool m_processing = false;
};

}  // namespace mirelo::bluez

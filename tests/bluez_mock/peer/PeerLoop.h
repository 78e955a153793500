#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>

#include <sdbus-c++/Error.h>
#include <sdbus-c++/IConnection.h>

namespace mirelo::bluezmock {

// The peer's one thread: D-Bus messages of its connection and timed tasks, in real time.
// Tasks due at the same time run in the order they were scheduled.
class PeerLoop {
public:
    using Task = std::function<void()>;

    explicit PeerLoop(sdbus::IConnection& bus) : m_bus(bus) {}

    // Milliseconds of the monotonic clock.
    static uint64_t Now();
    void At(uint64_t dueMs, Task task) { m_tasks.emplace(dueMs, std::move(task)); }
    void After(uint64_t delayMs, Task task) { At(Now() + delayMs, std::move(task)); }

    // Runs until `stop` is set or the bus goes away; false when the bus went away.
    bool Run(const std::atomic<bool>& stop);

private:
    void RunDueTasks();

    sdbus::IConnection& m_bus;
    std::multimap<uint64_t, Task> m_tasks;
};

}  // namespace mirelo::bluezmock

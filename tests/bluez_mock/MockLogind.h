#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bluez_mock/ChildProcess.h"

namespace mirelo::test {

// A mock logind (python-dbusmock's logind template) on a bus a test started, as the tool sees
// it on the system bus: it grants inhibitor locks, lists them until their holder closes them,
// and announces the computer's sleep and wake-up when the test says so. It is stopped when the
// object goes.
class MockLogind {
public:
    // One inhibitor lock as logind lists it.
    struct Inhibitor {
        std::string what;
        std::string who;
        std::string why;
        std::string mode;
    };

    // Starts the mock on the bus at `busAddress`; `logFile` records the calls it gets. Empty
    // `Error()` when it is up.
    MockLogind(const std::string& busAddress, const std::filesystem::path& logFile);

    const std::string& Error() const { return m_error; }
    // The locks held now.
    std::vector<Inhibitor> Inhibitors();
    // Announces that the computer is about to sleep (true) or has woken up (false).
    void AnnounceSleep(bool sleeping);
    // From now on Inhibit is answered with AccessDenied, as logind answers a user its policy
    // does not allow the lock.
    void RefuseLocks();

private:
    bool Start(const std::string& busAddress, const std::filesystem::path& logFile);

    std::string m_error;
    std::unique_ptr<sdbus::IConnection> m_bus;
    std::unique_ptr<ChildProcess> m_dbusmock;
    std::unique_ptr<sdbus::IProxy> m_manager;
};

}  // namespace mirelo::test

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "bluez_mock/ChildProcess.h"
#include "support/TempDir.h"

namespace mirelo::test {

// A mock bluetoothd on a private bus of its own: dbus-daemon with a configuration that allows
// everything, python-dbusmock with this folder's template (the bluez5 template and the GATT,
// link and pairing behaviour it lacks), and the peer program that serves the devices of a
// fleet file. Everything runs in a fresh temporary directory and is stopped when the object
// goes.
class MockBluez {
public:
    static constexpr const char* kAdapterPath = "/org/bluez/hci0";

    struct Options {
        std::string fleetJson;  // empty: the simulated radio's built-in fleet
        bool known = false;     // the devices are known to BlueZ before any discovery
    };

    // Starts everything; empty `Error()` when it is up.
    explicit MockBluez(const Options& options);

    const std::string& Error() const { return m_error; }
    const std::string& Address() const { return m_address; }
    const TempDir& Directory() const { return m_dir; }
    // Where the devices write what they received (one .bin and one .json per device).
    std::filesystem::path DumpDirectory() const { return m_dir / "dump"; }

    // The test's own connection to the bus, and the mock's main object on it.
    sdbus::IConnection& Bus() { return *m_bus; }
    sdbus::IProxy& Mock() { return *m_mock; }

    static std::string DevicePath(const std::string& address);
    // A property of an object of the mock; throws sdbus::Error when there is none.
    sdbus::Variant Property(const std::string& path, const std::string& interface,
                            const std::string& name);
    // Every object of the mock with its interfaces and properties.
    std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>
    Objects();

    // Waits up to `timeoutMs` for `done`, reading the bus meanwhile; answers `done()`.
    bool WaitFor(const std::function<bool()>& done, uint32_t timeoutMs);

    // Runs the tool's executable with `args` against this bus, with HOME, the XDG directories
    // and the working directory in the temporary directory. Processes with runtime
    // directories of other names hold their locks apart, as processes of a batch do.
    std::unique_ptr<ChildProcess> StartTool(const std::vector<std::string>& args,
                                            const std::string& runtimeName = "run");

private:
    bool Start(const Options& options);
    bool WaitForName(const std::string& name, uint32_t timeoutMs);

    TempDir m_dir;
    std::string m_error;
    std::string m_address;
    // Stopped in reverse order: the peer, the mock, then the bus.
    std::unique_ptr<ChildProcess> m_daemon;
    std::unique_ptr<ChildProcess> m_dbusmock;
    std::unique_ptr<ChildProcess> m_peer;
    std::unique_ptr<sdbus::IConnection> m_bus;
    std::unique_ptr<sdbus::IProxy> m_mock;
};

}  // namespace mirelo::test

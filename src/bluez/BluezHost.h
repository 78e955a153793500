#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/HeldRecords.h"
#include "ble/MireloHost.h"
#include "bluez/AdapterPresence.h"
#include "bluez/GattCachePolicy.h"
#include "bluez/ObjectTree.h"
#include "bluez/PairingNames.h"
#include "core/EventLoop.h"

namespace sdbus {
class IProxy;
class Message;
class Error;
template <typename...>
class Result;
}  // namespace sdbus

namespace mirelo::bluez {

// The knobs of the BlueZ backend.
struct BluezHostSettings {
    // The adapter to use by its name ("hci1"); empty: the first adapter bluetoothd lists.
    std::string adapter;
    // Where the names the tool keeps for paired devices are stored; empty: in memory only.
    std::filesystem::path pairingNamesFile;
    // How long the GATT objects of a device must stay unchanged after ServicesResolved before
    // they are taken as its database, and how long the backend waits for that at most.
    uint32_t gattQuietMs = 250;
    uint32_t gattMaxWaitMs = 10000;
    // The pause before an operation that bluetoothd answered with InProgress is tried again,
    // and before a failed connection attempt is repeated.
    uint32_t inProgressRetryMs = 50;
    uint32_t connectRetryMs = 500;
    // How often an operation answered InProgress is tried before it fails (5 s at 50 ms), and
    // how many refusals for lack of security in a row the link takes before they are no longer
    // reported as such (the connection manager repeats those requests after asking for
    // encryption; bluetoothd has already tried to pair by itself before it refuses).
    uint32_t inProgressRetryLimit = 100;
    uint32_t securityRefusalLimit = 3;
    // bluetoothd's configuration file, for its GATT cache policy.
    std::filesystem::path mainConfPath = kBluetoothdMainConf;
};

// The host stack on a real adapter: bluetoothd's D-Bus API (org.bluez on the system bus) behind
// the host's call surface. Calls answer at once; their outcomes arrive as reports to the window
// on the loop thread. All D-Bus work runs on the loop thread: a repeating loop timer (kTimerId)
// handles every pending message and the backend's due retries, and a posted task hands out the
// reports gathered meanwhile. Whatever waits on the radio is an asynchronous call, so the loop
// never blocks on it. The system bus is the one DBUS_SYSTEM_BUS_ADDRESS names, else the usual
// one.
class BluezHost : public MireloHost {
public:
    static constexpr uint32_t kTimerId = 0xB10E;
    static constexpr uint32_t kPollPeriodMs = 10;
    static constexpr uint32_t kReportMessageId = 0x8001;
    // The device-change code of a removed adapter (or a stopped bluetoothd).
    static constexpr uint32_t kDeviceRemoveComplete = 0x8004;
    // The object path of the pairing agent the backend exports.
    static constexpr const char* kAgentPath = "/org/mirelo/agent";
    static constexpr const char* kAgentCapability = "DisplayYesNo";

    explicit BluezHost(EventLoop& loop, BluezHostSettings settings = {});
    ~BluezHost() override;
    BluezHost(const BluezHost&) = delete;
    BluezHost& operator=(const BluezHost&) = delete;

    // Looks at the bus now (synchronously): whether bluetoothd runs, lets this user in and has
    // the adapter of the settings (or any adapter, when they name none).
    AdapterProbe ProbeAdapter();
    // Whoever reacts to the removal of the adapter or the end of bluetoothd (the controller);
    // called on the loop thread with kDeviceRemoveComplete.
    void SetDeviceChangeHandler(std::function<void(uint32_t code)> handler);

    // The adapter in use ("/org/bluez/hci0"); empty before the start.
    const std::string& AdapterPath() const { return m_adapterPath; }
    // Records handed to the window and not yet released.
    size_t OutstandingRecords() const { return m_outstanding.Count(); }
    // Handles the pending D-Bus messages and the due retries now, as the timer does. The reports
    // gathered go out from a task posted to the loop, not from the timer's tick: the window may
    // run a nested loop while it handles one (the passkey prompt), and a loop does not run a
    // timer again while that timer's tick is still running.
    void Poll();

    uint32_t VornikBleHostInit(int logFlag, int reserved, uint16_t& ignored) override;
    int VornikBleHostStartWnd(HostReportSink window) override;
    void VornikBleHostDeinit() override;

    int VornikBleHostStartLEScan() override;
    int VornikBleHostStopLESearch() override;
    int VornikBleHostStopDeviceSearch() override;

    int VornikBleHostSetConnectionParams(uint16_t scanInterval, uint16_t scanWindow,
                                         uint16_t minInterval, uint16_t maxInterval,
                                         uint16_t slaveLatency,
                                         uint16_t supervisionTimeout) override;
    int VornikBleHostConnect(BleAddress address) override;
    int VornikBleHostCancelConnect() override;
    int VornikBleHostCancel() override;
    int VornikBleHostDisconnect(uint32_t connectionId) override;
    int VornikBleHostUpdateConnectionParams(BleAddress address, uint16_t minInterval,
                                            uint16_t maxInterval, uint16_t slaveLatency,
                                            uint16_t supervisionTimeout, uint16_t minEventLength,
                                            uint16_t maxEventLength) override;
    int VornikBleHostAcceptConnUpdate(uint32_t connectionId, uint16_t requestId,
                                      int reserved) override;

    int VornikBleHostChangeSecurityLevel(int level) override;
    int VornikBleHostSetEncryption(uint32_t connectionId, int level) override;
    int VornikBleHostJustWorksResult(BleAddress address, int accept, int bond) override;
    int VornikBleHostPasskeyNotificationResult(int accept, BleAddress address) override;
    int VornikBleHostCancelBonding(BleAddress address) override;
    int VornikBleHostDebond(BleAddress address) override;

    int VornikBleHostGetPairedDeviceList(uint16_t& count, PairedDeviceRecord*& records) override;
    void VornikBleHostFreePairedDeviceList(PairedDeviceRecord* records) override;
    int VornikBleHostUpdatePairedDeviceList(const PairedDeviceRecord& record) override;

    int VornikBleClientDiscoverDatabase(uint32_t connectionId) override;
    int VornikBleClientReadCharByHandle(uint32_t connectionId, uint16_t handle) override;
    int VornikBleClientWriteCfmCharByHandle(uint32_t connectionId, uint16_t handle, int reserved,
                                            uint16_t length, const uint8_t* data) override;
    int VornikBleClientWriteConfiguration(uint32_t connectionId, uint16_t cccdHandle,
                                          uint16_t valueHandle, uint16_t value) override;
    bool DatabaseMayBeCached(uint32_t connectionId) override;

    void VornikBleHostFreeMessageContents(uint32_t type, HostMessageContents contents) override;

private:
    struct Link;
    struct Session;
    using Task = std::function<void()>;

    // --- start, stop, the loop and the reports (BluezHost.cpp) ---
    template <class R>
    void Report(HostMessageType type, R record);
    // A report whose contents are a plain value, or nothing.
    void ReportValue(HostMessageType type, HostMessageContents value);
    // Hands out the gathered reports; the window may run nested loops meanwhile.
    void DrainReports();
    // Posts a task that hands out the gathered reports, unless one is already waiting.
    void PostDrain();
    // Runs `task` on a later poll, `delayMs` from now, unless the host stops meanwhile.
    void Later(uint64_t delayMs, Task task);
    void RunDueTasks();
    sdbus::IProxy& Proxy(const std::string& path);
    // Starts an asynchronous call; a call that cannot even be sent answers `onFailure` on the
    // next poll.
    void Send(const std::function<void()>& call,
              std::function<void(const sdbus::Error&)> onFailure);
    // Calls `method` without arguments on the object at `path`; its answer does not matter.
    void Fire(const std::string& path, const char* interface, const char* method);
    void Subscribe();
    // Tells the controller that its hardware went away, once the reports before it are out.
    void NotifyDeviceRemoved();

    // --- bluetoothd's objects (BluezHostObjects.cpp) ---
    void OnInterfacesAdded(sdbus::Message& message);
    void OnInterfacesRemoved(sdbus::Message& message);
    void OnPropertiesChanged(sdbus::Message& message);
    void OnNameOwnerChanged(sdbus::Message& message);
    // bluetoothd 5.83 and later tell why a link ended (Device1.Disconnected).
    void OnDeviceDisconnected(sdbus::Message& message);
    void OnDeviceChanged(const std::string& path, const Properties& changed);
    std::optional<BleAddress> AddressOf(const std::string& devicePath) const;
    // The Device1 object of `address` below the adapter; empty when bluetoothd knows none.
    std::string DevicePathOf(const BleAddress& address) const;
    bool IsPaired(const std::string& devicePath) const;
    // Whether the device is connected without a link of this host: another client of
    // bluetoothd (another process) holds its link.
    bool LinkedElsewhere(const std::string& devicePath);
    // Whether this host has a link to the device, or is making one.
    bool LinksTo(const std::string& devicePath);
    // Whether the device was heard advertising in the running discovery: bluetoothd sets its
    // RSSI when it hears it and removes the RSSI when a discovery ends.
    bool IsHeard(const std::string& devicePath) const;
    // Whether bluetoothd keeps the database of the device at `devicePath` between links.
    bool CachesDatabaseOf(const std::string& devicePath) const;
    Link* FindLink(uint32_t connectionId);
    // The link to the device at `devicePath`, or to the device `objectPath` lies below.
    Link* LinkOfDevice(const std::string& devicePath);
    Link* LinkAbove(const std::string& objectPath);

    // --- scanning and links (BluezHostLinks.cpp) ---
    void ReportAdvertising(const std::string& devicePath);
    void StartDiscovery();
    void StopDiscovery();
    void OnDiscovering(bool discovering);
    void TryConnect();
    // Removes an unpaired device whose database bluetoothd may have cached from bluetoothd
    // before the tool connects to it again, so that the next link reads its database anew.
    bool ForgetCachedDatabase(const std::string& devicePath);
    void OnConnectReply(uint64_t attempt, const std::string& devicePath, const sdbus::Error* error);
    void EndLink(uint32_t connectionId);

    // --- GATT (BluezHostGatt.cpp) ---
    void BeginSettle(Link& link);
    void CheckSettles();
    // Logs the link's ATT MTU once, from the characteristics' MTU property.
    void LogMtu(Link& link);
    void OnGattObjectsChanged(Link& link);
    void DropStaleDatabase(Link& link);
    void Read(uint32_t connectionId, uint64_t generation, uint16_t handle, uint32_t attempt = 0);
    void Write(uint32_t connectionId, uint64_t generation, uint16_t handle,
               std::vector<uint8_t> value, uint32_t attempt = 0);
    void Configure(uint32_t connectionId, uint64_t generation, uint16_t cccdHandle,
                   std::string characteristic, bool enable, uint32_t attempt = 0);
    // Whether an InProgress answer to try `attempt` is tried again, or fails now.
    bool RetryInProgress(uint32_t attempt) const;
    // The status reported for a failure of an operation on `link`: a refusal for lack of
    // security, after the link's limit of them in a row, as insufficient authorization, so
    // that it is no longer repeated; a success (0) ends the row.
    uint16_t Refusal(Link& link, uint16_t status, bool read);
    // The link and the still current generation of an answer; nullptr when it is dropped.
    Link* Current(uint32_t connectionId, uint64_t generation);
    void OnCharacteristicChanged(const std::string& path, const Properties& changed);

    // --- security and pairings (BluezHostSecurity.cpp) ---
    void ExportAgent();
    void OnPairReply(uint32_t connectionId, const sdbus::Error* error);
    void AgentAsks(const std::string& devicePath, sdbus::Result<>&& result);
    void AgentCancel();
    // bluetoothd pairs by itself when a request meets an authentication or encryption error:
    // the agent's questions then come for a link the tool did not ask to pair.
    void NoteDaemonPairing(const std::string& devicePath);
    // Paired or Bonded turned true on a link: reports the bonding the tool did not ask for.
    void OnPairedChanged(Link& link);
    // Asks bluetoothd to forget the device at `path` (its pairing and its cached database).
    void RemoveDevice(const std::string& path, std::function<void(const sdbus::Error*)> onReply);

    EventLoop& m_loop;
    BluezHostSettings m_settings;
    PairingNames m_names;
    std::string m_adapterPath;
    std::function<void(uint32_t)> m_deviceChange;
    HeldRecords m_outstanding;
    // Everything of one start of the host; gone after VornikBleHostDeinit.
    std::unique_ptr<Session> m_session;
    bool m_processing = false;
    bool m_drainPosted = false;
    bool m_cachePolicyLogged = false;  // once per run of the tool
    // Lets posted tasks see whether the host still exists when they run.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace mirelo::bluez

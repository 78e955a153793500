#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "ble/HeldRecords.h"
#include "ble/MireloHost.h"
#include "core/EventLoop.h"
#include "sim/DeliveryQueue.h"
#include "sim/DeviceModel.h"
#include "sim/PairingStore.h"
#include "sim/PeripheralConfig.h"
#include "sim/SimAdapter.h"
#include "sim/SimHostSettings.h"
#include "sim/SimLink.h"
#include "sim/SimWorld.h"

namespace mirelo::sim {

class SimPeripheral;

// The simulated host stack: a world of simulated devices behind the host's call surface.
// Calls answer at once; every outcome arrives later as a report to the window, after the time
// the radio would take. A link's timing follows its connection events, which come every
// interval from the connection on: a request queued before an event goes out at it and its
// response comes at the next; a notification goes out at the next event. Everything runs on the
// loop thread. A host alone owns its devices and its adapter and runs on one timer of the loop
// (kTimerId); hosts that share devices and adapters run on the world's queue.
class SimHost : public MireloHost {
public:
    static constexpr uint32_t kTimerId = 0x51D0;
    static constexpr uint32_t kReportMessageId = 0x8001;

    // Disconnected sources: the tool asked, the device ended the link, the link was lost.
    static constexpr uint16_t kSourceLocal = 0;
    static constexpr uint16_t kSourceRemote = 1;
    static constexpr uint16_t kSourceLinkLoss = 2;
    // HCI reasons and statuses.
    static constexpr uint8_t kReasonRemoteUser = 0x13;
    static constexpr uint8_t kReasonLocalHost = 0x16;
    static constexpr uint8_t kReasonSupervisionTimeout = 0x08;
    static constexpr uint16_t kStatusConnectCancelled = 0x02;
    // A connection the adapter has no room for is refused, as a controller refuses it.
    static constexpr uint16_t kStatusConnectionLimitExceeded = 0x09;
    // The HostFailure value of a host whose adapter was pulled out: communication lost.
    static constexpr uint32_t kFailureAdapterRemoved = 2;
    // ATT statuses the host answers by itself.
    static constexpr uint16_t kAttInvalidHandle = 0x01;
    static constexpr uint16_t kAttReadNotPermitted = 0x02;
    static constexpr uint16_t kAttWriteNotPermitted = 0x03;
    // WriteConfirm message kinds.
    static constexpr uint16_t kValueWriteKind = 45;
    static constexpr uint16_t kConfigurationWriteKind = 46;
    // BondingResult failures: the bonding was cancelled, the typed passkey was wrong, the
    // pairing was declined.
    static constexpr uint16_t kBondCancelled = 0x01;
    static constexpr uint16_t kBondWrongPasskey = 0x04;
    static constexpr uint16_t kBondDeclined = 0x08;

    // A host alone, with a world and an adapter of its own (no link limit, air for any number
    // of links); the adapter's pairing store is the settings' file.
    SimHost(EventLoop& loop, SimHostSettings settings);
    // A host over devices shared with other hosts, on an adapter shared with them; the
    // settings' pairing store and dump directory are not used (the adapter's and the world's
    // are). Both must outlive the host; when it goes, its links end for their devices.
    SimHost(SimWorld& world, SimAdapter& adapter, SimHostSettings settings);
    ~SimHost() override;
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    // Adds a device to the world; it is powered and advertises from now on.
    SimPeripheral& AddDevice(PeripheralConfig config, std::unique_ptr<DeviceModel> model);
    const std::vector<std::unique_ptr<SimPeripheral>>& Devices() const { return m_world.Devices(); }

    // Records handed to the window and not yet released.
    size_t OutstandingRecords() const { return m_outstanding.Count(); }
    const PairingStore& Pairings() const { return m_adapter.Pairings(); }
    const SimAdapter& Adapter() const { return m_adapter; }

    // The adapter was pulled out: the links end for their devices without a report, the
    // window gets a HostFailure (kFailureAdapterRemoved), and the host accepts no more calls.
    void AdapterRemoved();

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

    void VornikBleHostFreeMessageContents(uint32_t type, HostMessageContents contents) override;

private:
    friend class SimPeripheral;
    friend class SimWorld;
    using LinkPtr = std::shared_ptr<SimLink>;
    using Task = std::function<void()>;
    using AnswerReport = std::function<void(const AttResult&)>;

    struct ConnParams {
        uint16_t interval = 24;
        uint16_t slaveLatency = 0;
        uint16_t supervisionTimeout = 500;
    };
    struct PendingConnect {
        BleAddress address;
        ConnParams params;
        uint64_t attempt = 0;
        bool tryScheduled = false;
    };

    // --- reports and timing ---
    template <class R>
    void Report(HostMessageType type, R record);
    // A report whose contents are a plain value, or nothing.
    void ReportValue(HostMessageType type, HostMessageContents value);
    // Runs `task` at `due` unless the host is gone by then: the queue may outlive it.
    template <class F>
    void Schedule(uint64_t due, F task);
    // Runs `task` after `delayMs` unless the host was stopped or started anew meanwhile.
    void Later(uint64_t delayMs, Task task);
    // Sends `task` over the link after `delayMs`, behind everything sent on it before. An
    // answer (`droppable`) is lost with the link and dropped by a cancel; the report of the
    // link's end is not.
    void OnLink(const LinkPtr& link, uint64_t delayMs, Task task, bool droppable = true);
    // The loop time of the `events`-th connection event after now on the link's grid.
    double EventAt(const SimLink& link, double events) const;
    // Milliseconds from now until that event, rounded up to the loop's whole milliseconds.
    uint64_t EventsMs(const SimLink& link, double events) const;
    uint64_t Scaled(double ms) const;
    // Sends `result` to the peer through `report`, two connection events (and the result's
    // extra delay) after the request; nothing when the device does not answer.
    void Reply(const LinkPtr& link, const AttResult& result, AnswerReport report);
    // Asks the device's model for its answer and replies with it. Whatever the device sends
    // while it answers arrives after the answer.
    void AnswerWith(const LinkPtr& link, const std::function<AttResult()>& ask,
                    AnswerReport report);

    // --- devices and links ---
    LinkPtr FindLink(uint32_t connectionId) const;
    LinkPtr FindLinkTo(const BleAddress& address) const;
    // A device joined the world: heard from now on while scanning.
    void DeviceAdded(SimPeripheral& device);
    void AdvertiseWhileScanning(SimPeripheral& device, uint64_t scan);
    void StopScan();
    // Tries the pending connection when its device advertises.
    void TryPendingConnect();
    void Establish(SimPeripheral& device, const ConnParams& params);
    // The link ends now for the device; the host reports it after `delayMs`.
    void EndLink(LinkPtr link, uint16_t source, uint8_t reason, uint64_t delayMs);
    // The link is over: it no longer takes a place and air on the adapter.
    void Close(SimLink& link);
    // Stops the radio: scan and pending connection end, and every link ends for its device
    // with nothing more reported.
    void Silence();
    void ApplyConnParams(const LinkPtr& link, const ConnParams& params);

    // --- what device models ask for (through SimPeripheral) ---
    bool DeviceNotify(SimPeripheral& device, const CharRef& ch, std::vector<uint8_t> value);
    void DeviceDisconnect(SimPeripheral& device, uint8_t reason);
    void DeviceRequestConnParams(SimPeripheral& device, uint16_t minInterval, uint16_t maxInterval,
                                 uint16_t latency, uint16_t timeout);

    // --- ATT ---
    // The status a request on the characteristic gets before the link is encrypted, or 0.
    uint16_t SecurityRefusal(const SimLink& link, const AttributeTable::Characteristic& ch) const;
    void AnswerRead(const LinkPtr& link, uint16_t handle);
    void AnswerWrite(const LinkPtr& link, uint16_t handle, std::vector<uint8_t> value);
    void AnswerConfiguration(const LinkPtr& link, uint16_t cccdHandle, uint16_t valueHandle,
                             uint16_t value);

    // --- security ---
    void StartPairing(const LinkPtr& link);
    void OperatorTypes(const LinkPtr& link, uint64_t attempt);
    void CompletePairing(const LinkPtr& link, bool bond);
    void FailPairing(const LinkPtr& link, uint16_t status);
    void Encrypt(const LinkPtr& link);
    // The link to `address` on which a bonding is under way; nullptr when none.
    LinkPtr PairingLink(const BleAddress& address) const;

    SimHostSettings m_settings;
    std::unique_ptr<SimWorld> m_ownWorld;      // a host alone only
    std::unique_ptr<SimAdapter> m_ownAdapter;  // a host alone only
    SimWorld& m_world;
    SimAdapter& m_adapter;
    DeliveryQueue& m_queue;
    // Tasks on the queue hold this weakly: a shared queue outlives the host.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    bool m_removed = false;  // the adapter was pulled out
    bool m_started = false;
    uint64_t m_session = 0;  // a new one at every start and stop
    HostReportSink m_sink;
    HeldRecords m_outstanding;

    bool m_scanning = false;
    uint64_t m_scan = 0;  // the number of the latest scan
    ConnParams m_nextParams;
    std::optional<PendingConnect> m_pendingConnect;
    uint64_t m_connectAttempts = 0;
    std::map<uint32_t, LinkPtr> m_links;
    uint32_t m_nextConnectionId = 1;
    uint16_t m_nextParamRequest = 1;

    int m_answering = 0;
    std::vector<Task> m_held;  // sends of a device while it answers

    uint64_t m_pairingAttempts = 0;
    uint32_t m_operatorMistakesLeft = 0;
    std::mt19937 m_passkeys{0x51D0};
};

template <class R>
void SimHost::Report(HostMessageType type, R record) {
    if (!m_started || !m_sink) return;
    const R* contents = m_outstanding.Hold(std::move(record));
    const HostReportSink sink = m_sink;  // the window may be replaced while it handles this
    sink(static_cast<uint32_t>(type), contents);
}

}  // namespace mirelo::sim

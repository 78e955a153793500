#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "ble/AesLibrary.h"
#include "ble/ChallengeKey.h"
#include "ble/BleDevice.h"
#include "ble/BleInterfaceHooks.h"
#include "ble/BleRadio.h"
#include "ble/ConnectionState.h"
#include "ble/MireloHost.h"
#include "core/UserPrompts.h"
#include "engine/OTAObject.h"

namespace mirelo {

// The one way into the host: starts and stops it, keeps the scan list, runs the connection
// state machine of the device being worked on, keeps the registered engines and calls them
// back, and owns the read and write queues of that device. Results go out on the event bus.
// Everything runs on the loop thread.
class CBLEInterface : public CBleRadio {
public:
    static constexpr const char* kAesModuleName = "libvornikaes.so";
    static constexpr size_t kMaxWriteLength = 128;

    CBLEInterface(MireloHost& host, AesLibrary& aes, UserPrompts& prompts, BleInterfaceHooks hooks);
    // Stops the host when it is still started.
    ~CBLEInterface() override;
    CBLEInterface(const CBLEInterface&) = delete;
    CBLEInterface& operator=(const CBLEInterface&) = delete;

    int Init(const HostReportSink& window, uint32_t& messageId, int logFlag) override;
    // Drops the scan list and stops the host; the state, the pairings and the engines stay.
    void Deinit() override;

    // Starts a new scan; false unless idle and not scanning.
    bool StartScan();
    // Selects the listed device and connects to it, or disconnects it when it is busy. False
    // when another device is selected or the address is not listed.
    bool Connect(const BleAddress& address);
    void SetState(ConnectionState state);
    // Gives up a connection attempt that is still under way.
    void CancelConnect();
    // Asks the host to forget the pairing, tells the engines, and answers the host's result.
    int RemovePairing(const BleAddress& address);
    bool IsPaired(const BleAddress& address);

    void AddListener(IOTAObject& engine);
    void RemoveListener(IOTAObject& engine);
    // Whether any engine is registered.
    bool HasListeners() {
        std::lock_guard lock(m_listenerLock);
        return !m_listeners.empty();
    }

    // Value handle of Battery Level in the Battery Service of the selected device; 0 when
    // absent or when no device is selected.
    uint16_t FindBatteryLevelHandle() const;
    // Whether the selected device's database may be the host's copy from an earlier link.
    bool DatabaseMayBeCached() const;

    // Acts on one host report, then releases its contents, whatever the type.
    void HandleHostMessage(uint32_t type, HostMessageContents contents);

    // One read and one write in flight at a time; handle 0 is ignored.
    void QueueRead(uint16_t handle);
    void PumpReads();
    // A write with confirmation; more than 128 bytes are refused. The data is copied.
    void QueueValueWrite(uint16_t handle, std::span<const uint8_t> data);
    // Writes `value` to the CCCD of the characteristic (1: notifications, 2: indications).
    void QueueConfigWrite(uint16_t valueHandle, uint16_t cccdHandle, uint8_t value);
    void PumpWrites();

    ConnectionState State() const { return m_state; }
    bool Scanning() const { return m_scanning; }
    // The device being connected or connected; nullptr when none.
    BleDevice* SelectedDevice() const { return m_selected.get(); }
    const std::vector<std::shared_ptr<BleDevice>>& Devices() const { return m_devices; }
    const std::vector<std::shared_ptr<BleDevice>>& PairedDevices() const { return m_paired; }
    bool InitAttempted() const { return m_initAttempted; }
    bool HostStarted() const { return m_hostStarted; }
    bool MitmProtection() const { return m_mitmProtection; }
    void SetMitmProtection(bool on) { m_mitmProtection = on; }
    uint16_t BondAttempts() const { return m_bondAttempts; }
    void SetBondAttempts(uint16_t attempts) { m_bondAttempts = attempts; }
    bool BondRetryAllowed() const { return m_bondRetryAllowed; }
    void SetBondRetryAllowed(bool allowed) { m_bondRetryAllowed = allowed; }
    // The AES routine found at host ready; nullptr when the module is missing.
    // The routine found at host ready, kept in the process-wide challenge key store.
    AesLibrary::EncryptBlockFn AesRoutine() const { return ChallengeKey::Shared().Routine(); }
    MireloHost& Host() { return m_host; }

private:
    struct GattWriteOp {
        uint32_t connectionId = 0;
        uint16_t valueHandle = 0;
        uint16_t cccdHandle = 0;  // 0 for a value write
        uint8_t configValue = 0;
        uint8_t data[kMaxWriteLength] = {};
        uint8_t length = 0;
    };

    void Dispatch(uint32_t type, const HostMessageContents& contents);
    void OnInitConfirm(uint32_t value);
    void OnHostReady();
    void OnHostFailure(uint32_t value);
    void OnAdvertisingReport(const AdvertisingReport& report);
    void OnConnectConfirm(const ConnectConfirm& report);
    void OnDisconnected(const Disconnected& report);
    void OnPairingRemoved(const PairingRemoved& report);
    void OnJustWorksRequest(const JustWorksRequest& report);
    void OnBondingResult(const BondingResult& report);
    void OnEncryptionResult(const EncryptionResult& report);
    void OnConnParamUpdateRequest(const ConnParamUpdateRequest& report);
    void OnConnParamsUpdated(const ConnParamsUpdated& report);
    void OnDatabaseDiscovered(const DatabaseDiscovered& report);
    void OnReadConfirm(const ReadConfirm& report);
    void OnWriteConfirm(const WriteConfirm& report);
    void OnValueNotification(const ValueNotification& report);

    // Slot 8 of every engine, then EV_CONNECTION_STATE with the selected device's address.
    void NotifyState(ConnectionState state);
    // Calls `call` on every registered engine in order, under the listener lock.
    void ForEachListener(const std::function<void(IOTAObject&)>& call);
    // Asks once per link for encryption, authenticated for a keyboard under MITM protection.
    void RequestEncryption(uint32_t connectionId);
    void IssueWrite(const GattWriteOp& op);
    void ClearQueues();

    MireloHost& m_host;
    AesLibrary& m_aes;
    UserPrompts& m_prompts;
    BleInterfaceHooks m_hooks;

    bool m_initAttempted = false;
    bool m_hostStarted = false;
    uint16_t m_bondAttempts = 0;
    std::shared_ptr<BleDevice> m_selected;
    bool m_mitmProtection = false;
    bool m_bondRetryAllowed = false;
    bool m_scanning = false;
    ConnectionState m_state = ConnectionState::NotReady;
    std::vector<std::shared_ptr<BleDevice>> m_devices;  // the scan list, first sighting first
    std::vector<std::shared_ptr<BleDevice>> m_paired;   // entries shared with m_devices
    bool m_rediscoverPending = false;
    std::vector<IOTAObject*> m_listeners;
    std::deque<uint16_t> m_readQueue;
    bool m_readInProgress = false;
    std::deque<GattWriteOp> m_writeQueue;
    bool m_writeInProgress = false;
    GattWriteOp m_currentWrite;
    bool m_encryptionRequested = false;
    // Recursive: an engine called under it may change the state, which calls the engines again.
    std::recursive_mutex m_listenerLock;
};

}  // namespace mirelo

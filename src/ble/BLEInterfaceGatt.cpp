// The GATT side: the discovered database, the read and write queues, and encryption on demand.

#include <algorithm>

#include "ble/BLEInterface.h"
#include "core/EventBus.h"

namespace mirelo {

namespace {

// ATT errors that ask for a more secure link: read not permitted, insufficient
// authentication, insufficient encryption.
constexpr uint16_t kReadNotPermitted = 2;
constexpr uint16_t kInsufficientAuthentication = 5;
constexpr uint16_t kInsufficientEncryption = 15;

bool NeedsSecurity(uint16_t status) {
    return status == kInsufficientAuthentication || status == kInsufficientEncryption;
}

}  // namespace

void CBLEInterface::QueueRead(uint16_t handle) {
    if (handle == 0) return;
    m_readQueue.push_back(handle);  // waits in the queue while no device is selected
    if (!m_readInProgress) PumpReads();
}

void CBLEInterface::PumpReads() {
    // Handle 0 is never queued, so the front read can always be issued.
    if (!m_selected || m_readInProgress || m_readQueue.empty()) return;
    const uint16_t handle = m_readQueue.front();
    m_readQueue.pop_front();
    m_readInProgress = true;
    m_host.VornikBleClientReadCharByHandle(m_selected->connectionId, handle);
}

void CBLEInterface::QueueValueWrite(uint16_t handle, std::span<const uint8_t> data) {
    if (!m_selected || handle == 0 || data.size() > kMaxWriteLength) return;
    GattWriteOp op;
    op.connectionId = m_selected->connectionId;
    op.valueHandle = handle;
    std::copy(data.begin(), data.end(), op.data);
    op.length = static_cast<uint8_t>(data.size());
    m_writeQueue.push_back(op);
    if (!m_writeInProgress) PumpWrites();
}

void CBLEInterface::QueueConfigWrite(uint16_t valueHandle, uint16_t cccdHandle, uint8_t value) {
    // Without a CCCD handle the op would go out as an empty value write.
    if (!m_selected || valueHandle == 0 || cccdHandle == 0) return;
    GattWriteOp op;
    op.connectionId = m_selected->connectionId;
    op.valueHandle = valueHandle;
    op.cccdHandle = cccdHandle;
    op.configValue = value;
    m_writeQueue.push_back(op);
    if (!m_writeInProgress) PumpWrites();
}

void CBLEInterface::PumpWrites() {
    // Ops with value handle 0 are never queued, so the front op can always be issued.
    if (m_writeInProgress || m_writeQueue.empty()) return;
    m_currentWrite = m_writeQueue.front();  // the op stays at the front until it is confirmed
    IssueWrite(m_currentWrite);
}

void CBLEInterface::IssueWrite(const GattWriteOp& op) {
    m_writeInProgress = true;
    if (op.cccdHandle != 0) {
        m_host.VornikBleClientWriteConfiguration(op.connectionId, op.cccdHandle, op.valueHandle,
                                                 op.configValue);
    } else {
        m_host.VornikBleClientWriteCfmCharByHandle(op.connectionId, op.valueHandle, 0, op.length,
                                                   op.data);
    }
}

void CBLEInterface::ClearQueues() {
    m_readQueue.clear();
    m_writeQueue.clear();
    m_readInProgress = false;
    m_writeInProgress = false;
}

void CBLEInterface::RequestEncryption(uint32_t connectionId) {
    if (m_encryptionRequested) return;
    m_encryptionRequested = true;
    const bool authenticated =
        m_mitmProtection && m_selected && m_selected->appearance == BleDevice::kAppearanceKeyboard;
    m_host.VornikBleHostSetEncryption(connectionId, authenticated ? 2 : 1);
}

void CBLEInterface::OnDatabaseDiscovered(const DatabaseDiscovered& report) {
    if (report.status == 0) {
        PostLog("Discovery successful", LOG_STATUS);
        if (m_selected) m_selected->StoreDatabase(report.services);
        SetState(ConnectionState::Connected);
        return;
    }
    // One more try when a bonding completed during the discovery.
    if (m_state == ConnectionState::Discovering && m_rediscoverPending && m_selected) {
        m_rediscoverPending = false;
        PostLog("Reading database.", LOG_STATUS);
        m_host.VornikBleClientDiscoverDatabase(m_selected->connectionId);
    }
}

void CBLEInterface::OnReadConfirm(const ReadConfirm& report) {
    if (!m_selected) return;
    if (report.status == 0) {
        ForEachListener([&](IOTAObject& engine) {
            engine.OnReadConfirm(static_cast<uint32_t>(HostMessageType::ReadConfirm), report);
        });
        m_readInProgress = false;
        if (!m_readQueue.empty()) PumpReads();
    } else if (report.status == kReadNotPermitted || NeedsSecurity(report.status)) {
        // The read stays in progress and is repeated; encryption is asked for once per link.
        RequestEncryption(report.connectionId);
        if (report.handle != 0) {
            m_host.VornikBleClientReadCharByHandle(report.connectionId, report.handle);
        }
    } else {
        // Dropped silently: the engine that asked relies on its own timing.
        m_readInProgress = false;
        PumpReads();
    }
}

void CBLEInterface::OnWriteConfirm(const WriteConfirm& report) {
    if (!m_selected) return;
    if (NeedsSecurity(report.status)) {
        RequestEncryption(report.connectionId);
        // Repeat the write that is still outstanding; with none there is nothing to repeat.
        if (m_writeInProgress) IssueWrite(m_currentWrite);
        return;
    }
    ForEachListener([&](IOTAObject& engine) {
        engine.OnWriteConfirm(static_cast<uint32_t>(HostMessageType::WriteConfirm), report);
    });
    if (!m_writeInProgress || m_writeQueue.empty()) return;
    const GattWriteOp& front = m_writeQueue.front();
    // A value write has no CCCD handle, so a confirmation for handle 0 completes nothing.
    if (report.handle == front.valueHandle ||
        (front.cccdHandle != 0 && report.handle == front.cccdHandle)) {
        m_writeInProgress = false;
        m_writeQueue.pop_front();
        PumpWrites();
    }
}

void CBLEInterface::OnValueNotification(const ValueNotification& report) {
    ForEachListener([&](IOTAObject& engine) {
        engine.OnCharacteristicValue(static_cast<uint32_t>(HostMessageType::ValueNotification),
                                     report);
    });
}

}  // namespace mirelo

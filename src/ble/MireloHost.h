#pragma once

#include <cstdint>
#include <functional>

#include "ble/HostReports.h"
#include "ble/PairedDeviceRecord.h"
#include "core/BleAddress.h"

namespace mirelo {

// Receives the host's reports, one call per report, as tasks on the loop thread. The contents
// stay valid until the receiver hands them back with VornikBleHostFreeMessageContents.
using HostReportSink = std::function<void(uint32_t type, HostMessageContents contents)>;

// The BLE host stack that drives the radio. Calls answer non-zero when accepted; their
// outcomes arrive later as reports. Intervals count 1.25 ms and timeouts 10 ms.
class MireloHost {
public:
    virtual ~MireloHost() = default;

    // Starts the stack; answers the report message id, 0 on failure.
    virtual uint32_t VornikBleHostInit(int logFlag, int reserved, uint16_t& ignored) = 0;
    // Names the receiver of every report from now on.
    virtual int VornikBleHostStartWnd(HostReportSink window) = 0;
    virtual void VornikBleHostDeinit() = 0;

    virtual int VornikBleHostStartLEScan() = 0;
    virtual int VornikBleHostStopLESearch() = 0;
    virtual int VornikBleHostStopDeviceSearch() = 0;

    // 0xFFFF in the scan interval and window leaves the host its own values.
    virtual int VornikBleHostSetConnectionParams(uint16_t scanInterval, uint16_t scanWindow,
                                                 uint16_t minInterval, uint16_t maxInterval,
                                                 uint16_t slaveLatency,
                                                 uint16_t supervisionTimeout) = 0;
    virtual int VornikBleHostConnect(BleAddress address) = 0;
    virtual int VornikBleHostCancelConnect() = 0;
    // Cancels the host's pending operations; VornikBleHostDisconnect follows it.
    virtual int VornikBleHostCancel() = 0;
    virtual int VornikBleHostDisconnect(uint32_t connectionId) = 0;
    // 0xFFFF in the event lengths leaves the host its own values.
    virtual int VornikBleHostUpdateConnectionParams(BleAddress address, uint16_t minInterval,
                                                    uint16_t maxInterval, uint16_t slaveLatency,
                                                    uint16_t supervisionTimeout,
                                                    uint16_t minEventLength,
                                                    uint16_t maxEventLength) = 0;
    virtual int VornikBleHostAcceptConnUpdate(uint32_t connectionId, uint16_t requestId,
                                              int reserved) = 0;

    // 1 asks for man-in-the-middle protection on the next bonding, 0 for none.
    virtual int VornikBleHostChangeSecurityLevel(int level) = 0;
    // Level 1 encrypts the link, 2 encrypts it with an authenticated key.
    virtual int VornikBleHostSetEncryption(uint32_t connectionId, int level) = 0;
    virtual int VornikBleHostJustWorksResult(BleAddress address, int accept, int bond) = 0;
    virtual int VornikBleHostPasskeyNotificationResult(int accept, BleAddress address) = 0;
    virtual int VornikBleHostCancelBonding(BleAddress address) = 0;
    virtual int VornikBleHostDebond(BleAddress address) = 0;

    // On success `records` holds `count` records until VornikBleHostFreePairedDeviceList.
    virtual int VornikBleHostGetPairedDeviceList(uint16_t& count, PairedDeviceRecord*& records) = 0;
    virtual void VornikBleHostFreePairedDeviceList(PairedDeviceRecord* records) = 0;
    virtual int VornikBleHostUpdatePairedDeviceList(const PairedDeviceRecord& record) = 0;

    virtual int VornikBleClientDiscoverDatabase(uint32_t connectionId) = 0;
    virtual int VornikBleClientReadCharByHandle(uint32_t connectionId, uint16_t handle) = 0;
    virtual int VornikBleClientWriteCfmCharByHandle(uint32_t connectionId, uint16_t handle,
                                                    int reserved, uint16_t length,
                                                    const uint8_t* data) = 0;
    virtual int VornikBleClientWriteConfiguration(uint32_t connectionId, uint16_t cccdHandle,
                                                  uint16_t valueHandle, uint16_t value) = 0;

    // Releases the contents of one report.
    virtual void VornikBleHostFreeMessageContents(uint32_t type, HostMessageContents contents) = 0;

    // Whether the database last discovered on the link may be a copy the host kept from an
    // earlier link rather than what the device offers now. Hosts that read the database anew
    // on every link answer false.
    virtual bool DatabaseMayBeCached(uint32_t /*connectionId*/) { return false; }
};

}  // namespace mirelo

#pragma once

#include <cstdint>
#include <vector>

#include "sim/DevicePort.h"
#include "sim/GattLayout.h"

namespace mirelo::sim {

// The behaviour of one simulated peripheral: its GATT database and how it answers. Models are
// written from the over-the-air protocol descriptions, never from the engines' code. All calls
// come on the loop thread.
class DeviceModel {
public:
    virtual ~DeviceModel() = default;

    // Called once by the host before anything else.
    void Attach(DevicePort& port) { m_port = &port; }

    // The database the device offers now (it may change across a restart, e.g. into a
    // bootloader). The host assigns handles in this order.
    virtual std::vector<ServiceLayout> Services() const = 0;

    virtual void OnConnected() {}
    virtual void OnDisconnected() {}
    // The link became encrypted.
    virtual void OnEncrypted() {}

    // A read of a characteristic's value.
    virtual AttResult OnRead(const CharRef& ch) = 0;
    // A write with response of a characteristic's value; `value` of the result is ignored.
    virtual AttResult OnWrite(const CharRef& ch, const std::vector<uint8_t>& value) = 0;
    // The peer wrote the characteristic's CCCD (0 off, 1 notifications, 2 indications). The
    // host answers the write itself.
    virtual void OnConfigured(const CharRef& /*ch*/, uint16_t /*value*/) {}

protected:
    DevicePort& Port() { return *m_port; }

private:
    DevicePort* m_port = nullptr;
};

}  // namespace mirelo::sim

#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "PeerDevice.h"
#include "PeerLoop.h"
#include "PeerSignals.h"

namespace mirelo::bluezmock {

// The peer's object on the bus: the mock's template forwards what the tool asks of a device's
// link and GATT database to it, and hears from it what a device does by itself.
class MockPeer : public PeerSignals {
public:
    static constexpr const char* kBusName = "org.mirelo.MockPeer";
    static constexpr const char* kPath = "/org/mirelo/MockPeer";
    static constexpr const char* kInterface = "org.mirelo.MockPeer1";

    // One entry of a database: kind (0 service, 1 characteristic, 2 descriptor), handle (a
    // service's start handle, a characteristic's declaration handle), the handle of the entry
    // it belongs to, UUID text, characteristic properties.
    using Entry = sdbus::Struct<uint8_t, uint16_t, uint16_t, std::string, uint8_t>;

    MockPeer(sdbus::IConnection& bus, PeerLoop& loop);

    PeerDevice& AddDevice(sim::FleetDevice device);
    // Announces the adapter and the devices to the mock; `known` devices are listed at once,
    // the others when a discovery finds them.
    void Announce(bool known);

    void Notified(const std::string& address, uint16_t valueHandle,
                  const std::vector<uint8_t>& value) override;
    void Dropped(const std::string& address) override;
    void Advertising(const std::string& address, bool on) override;

    // The UUID as BlueZ writes it: 128-bit, lower case.
    static std::string UuidText(const BleUuid& uuid);

private:
    PeerDevice* Find(const std::string& address);
    PeerDevice& Linked(const std::string& address);
    // Links up once the device advertises, or fails after `timeoutMs` (the mock's wait).
    void Connect(sdbus::Result<std::vector<Entry>>&& result, const std::string& address,
                 bool encrypted, uint32_t timeoutMs);

    sdbus::IConnection& m_bus;
    PeerLoop& m_loop;
    std::unique_ptr<sdbus::IObject> m_object;
    std::vector<std::unique_ptr<PeerDevice>> m_devices;
};

}  // namespace mirelo::bluezmock

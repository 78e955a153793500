/*
 * Serves the peer's simulated devices on the bus at kPath. Each method call names a device by its
 * address text, is resolved to its PeerDevice, and is either answered at once or answered later
 * through a shared Result that the device's callback completes. Signals travel the other way,
 * through the PeerSignals overrides that devices call. Announce tells the bluez mock about the
 * adapter and each device, and Connect answers exactly once: when the device is powered or when a
 * PeerLoop timer expires.
 */
#include "MockPeer.h"

#include <cstdio>
#include <memory>

namespace mirelo::bluezmock {

namespace {

// Error names sent back when no device has the address, or when a connect waits past its time-out.
constexpr const char* kErrorNoDevice = "org.mirelo.MockPeer.Error.NoDevice";
constexpr const char* kErrorNotAdvertising = "org.mirelo.MockPeer.Error.NotAdvertising";

// Gives the security text passed to AddMockDevice; None, or any value outside the switch, yields
// "none".
const char* SecurityText(sim::Security security) {
    switch (security) {
        case sim::Security::JustWorks:
            return "justworks";
        case sim::Security::Passkey:
            return "passkey";
        case sim::Security::None:
            break;
    }
    return "none";
}

// A method's pending answer in a form that std::function can hold.
template <class Result>
std::shared_ptr<Result> Shared(Result&& result) {
    // Every copy of a lambda that captures this pointer refers to the same Result, so answering
    // through any copy answers the one call.
    return std::make_shared<Result>(std::move(result));
}

}  // namespace

// The lambdas capture this, and m_object is a member, so the handlers go away with the MockPeer;
// methods are exported only after finishRegistration.
MockPeer::MockPeer(sdbus::IConnection& bus, PeerLoop& loop)
    : m_bus(bus), m_loop(loop), m_object(sdbus::createObject(bus, kPath)) {
    m_object->registerMethod("Connect")
        .onInterface(kInterface)
        .implementedAs([this](sdbus::Result<std::vector<Entry>>&& result,
                              const std::string& address, bool encrypted, uint32_t timeoutMs) {
            Connect(std::move(result), address, encrypted, timeoutMs);
        });
    m_object->registerMethod("Disconnect")
        .onInterface(kInterface)
        .implementedAs([this](const std::string& address) {
            // An unknown address is ignored here, whereas the other methods fail with NoDevice
            // through Linked.
            if (PeerDevice* device = Find(address)) device->Disconnect();
        });
    m_object->registerMethod("Encrypt")
        .onInterface(kInterface)
        .implementedAs([this](const std::string& address) { Linked(address).Encrypt(); });
    m_object->registerMethod("Read")
        .onInterface(kInterface)
        .implementedAs([this](sdbus::Result<uint16_t, std::vector<uint8_t>>&& result,
                              const std::string& address, uint16_t handle) {
            // The reply is deferred until the device calls back with an ATT status and value.
            Linked(address).Read(handle, [result = Shared(std::move(result))](
                                             uint16_t status, const std::vector<uint8_t>& value) {
                result->returnResults(status, value);
            });
        });
    m_object->registerMethod("Write")
        .onInterface(kInterface)
        .implementedAs([this](sdbus::Result<uint16_t>&& result, const std::string& address,
                              uint16_t handle, const std::vector<uint8_t>& value) {
            Linked(address).Write(handle, value,
                                  [result = Shared(std::move(result))](uint16_t status) {
                                      result->returnResults(status);
                                  });
        });
    m_object->registerMethod("WriteLong")
        .onInterface(kInterface)
        .implementedAs([this](sdbus::Result<uint16_t>&& result, const std::string& address,
                              uint16_t handle, const std::vector<uint8_t>& value) {
            Linked(address).WriteLong(handle, value,
                                      [result = Shared(std::move(result))](uint16_t status) {
                                          result->returnResults(status);
                                      });
        });
    m_object->registerMethod("Configure")
        .onInterface(kInterface)
        .implementedAs([this](sdbus::Result<uint16_t>&& result, const std::string& address,
                              uint16_t cccdHandle, uint16_t value) {
            Linked(address).Configure(cccdHandle, value,
                                      [result = Shared(std::move(result))](uint16_t status) {
                                          result->returnResults(status);
                                      });
        });
    m_object->registerSignal("Notified")
        .onInterface(kInterface)
        .withParameters<std::string, uint16_t, std::vector<uint8_t>>();
    m_object->registerSignal("Dropped").onInterface(kInterface).withParameters<std::string>();
    m_object->registerSignal("Advertising")
        .onInterface(kInterface)
        .withParameters<std::string, bool>();
    m_object->finishRegistration();
}

PeerDevice& MockPeer::AddDevice(sim::FleetDevice device) {
    // Held through unique_ptr so the returned reference stays valid as the vector grows; the
    // device gets this object as its PeerSignals.
    m_devices.push_back(std::make_unique<PeerDevice>(m_loop, *this, std::move(device)));
    return *m_devices.back();
}

void MockPeer::Announce(bool known) {
    const auto mock = sdbus::createProxy(m_bus, "org.bluez", "/");
    mock->callMethod("AddMockAdapter").onInterface("org.bluez.Mock");
    for (const auto& device : m_devices) {
        const sim::PeripheralConfig& config = device->Config();
        // The name is sent both as text (empty when absent) and as a flag, so a missing name
        // differs from an empty one.
        mock->callMethod("AddMockDevice")
            .onInterface("org.bluez.Mock")
            .withArguments(device->AddressText(), config.name.value_or(""), config.name.has_value(),
                           config.appearance, std::string(SecurityText(config.security)), known);
    }
}

// A linear search on exact address text; with duplicate addresses the earliest added device wins.
PeerDevice* MockPeer::Find(const std::string& address) {
    for (const auto& device : m_devices) {
        if (device->AddressText() == address) return device.get();
    }
    return nullptr;
}

PeerDevice& MockPeer::Linked(const std::string& address) {
    PeerDevice* device = Find(address);
    if (!device) throw sdbus::Error(kErrorNoDevice, "No such device: " + address);
    return *device;
}

void MockPeer::Connect(sdbus::Result<std::vector<Entry>>&& result, const std::string& address,
                       bool encrypted, uint32_t timeoutMs) {
    // An unknown address throws before anything is pending, so the caller gets the error at once.
    PeerDevice& device = Linked(address);
    // One answer, whichever comes first: the device advertising again, or the time-out.
    auto pending = Shared(std::move(result));
    // Shared by both paths: whichever runs first sets it, and the other then returns without
    // answering.
    auto answered = std::make_shared<bool>(false);
    auto answer = [pending, answered, &device, encrypted] {
        if (*answered) return;
        *answered = true;
        // Flattens the database in order, each entry naming its parent. Example: a service at 1
        // with a characteristic declared at 2 holding a descriptor at 4 gives (0,1,0,…),
        // (1,2,1,…), (2,4,2,…).
        std::vector<Entry> entries;
        for (const ServiceRecord& service : device.Connect(encrypted)) {
            entries.emplace_back(uint8_t{0}, service.startHandle, uint16_t{0},
                                 UuidText(service.uuid), uint8_t{0});
            for (const CharacteristicRecord& ch : service.characteristics) {
                entries.emplace_back(uint8_t{1}, ch.declarationHandle, service.startHandle,
                                     UuidText(ch.uuid), ch.properties);
                for (const DescriptorRecord& descriptor : ch.descriptors) {
                    entries.emplace_back(uint8_t{2}, descriptor.handle, ch.declarationHandle,
                                         UuidText(descriptor.uuid), uint8_t{0});
                }
            }
        }
        pending->returnResults(entries);
    };
    // An already powered device is answered now, and no timer is set.
    if (device.Powered()) return answer();
    device.WhenPowered(answer);
    // The timer is always armed once waiting starts. If power came first, it fires later and does
    // nothing; its capture keeps the Result alive until then.
    m_loop.After(timeoutMs, [pending, answered] {
        if (*answered) return;
        *answered = true;
        pending->returnError(sdbus::Error(kErrorNotAdvertising, "The device does not advertise"));
    });
}

// Sent when a device reports a notified value, with the value handle and bytes.
void MockPeer::Notified(const std::string& address, uint16_t valueHandle,
                        const std::vector<uint8_t>& value) {
    m_object->emitSignal("Notified")
        .onInterface(kInterface)
        .withArguments(address, valueHandle, value);
}

void MockPeer::Dropped(const std::string& address) {
    m_object->emitSignal("Dropped").onInterface(kInterface).withArguments(address);
}

void MockPeer::Advertising(const std::string& address, bool on) {
    m_object->emitSignal("Advertising").onInterface(kInterface).withArguments(address, on);
}

// A 16-bit value is placed in the Bluetooth base UUID: 0x180f gives
// "0000180f-0000-1000-8000-00805f9b34fb". The 37-byte buffer holds 36 characters plus the
// terminator.
std::string MockPeer::UuidText(const BleUuid& uuid) {
    char text[37];
    if (uuid.kind == BleUuid::KIND_16) {
        std::snprintf(text, sizeof text, "0000%04x-0000-1000-8000-00805f9b34fb", uuid.value16);
        return text;
    }
    const auto& b = uuid.value128;  // byte 15 is written first
    // The 16 bytes become 32 lower-case hex digits in groups of 8-4-4-4-12.
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[15],
                  b[14], b[13], b[12], b[11], b[10], b[9], b[8], b[7], b[6], b[5], b[4], b[3], b[2],
                  b[1], b[0]);
    return text;
}

}  // namespace mirelo::bluezmock

#pragma once

#include <map>
#include <optional>
#include <string>

#include <sdbus-c++/Types.h>

namespace mirelo::bluez {

// bluetoothd's objects as GetManagedObjects answers them: path -> interface -> property.
using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ObjectTree = std::map<sdbus::ObjectPath, Interfaces>;

inline constexpr const char* kBluezService = "org.bluez";
inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kDescriptorInterface = "org.bluez.GattDescriptor1";

// The property `name` when it is there and of type T; nothing otherwise.
template <class T>
std::optional<T> PropertyOf(const Properties& properties, const std::string& name) {
    const auto found = properties.find(name);
    if (found == properties.end() || !found->second.containsValueOfType<T>()) return std::nullopt;
    return found->second.get<T>();
}

// The properties of `interface` on the object at `path`; nullptr when it has no such interface.
const Properties* InterfaceOf(const ObjectTree& tree, const std::string& path,
                              const std::string& interface);

// Whether `path` lies below `parent` ("/a/b" is below "/a", "/ab" is not).
bool IsBelow(const std::string& path, const std::string& parent);

}  // namespace mirelo::bluez

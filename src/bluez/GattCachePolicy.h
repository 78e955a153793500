#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mirelo::bluez {

// What bluetoothd keeps of a device's GATT database between links: the `Cache` key of its
// main.conf, section [GATT].
enum class GattCache {
    Always,  // every device's database (bluetoothd's default)
    Yes,     // paired devices' databases only
    No,      // nothing: every link reads the database anew
};

// bluetoothd's configuration file, readable by every user.
inline constexpr const char* kBluetoothdMainConf = "/etc/bluetooth/main.conf";

// The policy that main.conf's text sets, as bluetoothd reads it: the key's value in section
// [GATT] ("always", "yes" or "no", case as written); a file without it, or with another value,
// gives bluetoothd's default.
GattCache ParseGattCachePolicy(std::string_view mainConfText);

// The policy of the main.conf at `path`; the default when the file cannot be read.
GattCache ReadGattCachePolicy(const std::filesystem::path& path);

// The value as main.conf writes it: "always", "yes", "no".
std::string GattCacheText(GattCache cache);

}  // namespace mirelo::bluez

#pragma once

namespace mirelo::bluez {

// What the system bus shows of the Bluetooth hardware: bluetoothd (org.bluez) with at least one
// adapter, bluetoothd without an adapter, no bluetoothd at all, or a bluetoothd whose D-Bus
// policy refuses this user.
enum class AdapterPresence { Present, NoAdapter, NoService, NoAccess };

}  // namespace mirelo::bluez

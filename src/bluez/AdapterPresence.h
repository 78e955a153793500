#pragma once

#include <string>
#include <vector>

namespace mirelo::bluez {

// What the system bus shows of the Bluetooth hardware: bluetoothd (org.bluez) with the adapter
// the tool uses, bluetoothd without any adapter, bluetoothd without the adapter the tool was
// told to use, no bluetoothd at all, or a bluetoothd whose D-Bus policy refuses this user.
enum class AdapterPresence { Present, NoAdapter, NotNamed, NoService, NoAccess };

// A look at the bus: the presence and, for NotNamed, the adapter asked for and those there are.
struct AdapterProbe {
    AdapterPresence presence = AdapterPresence::NoService;
    std::string wanted;
    std::vector<std::string> adapters;  // their names ("hci0"), as bluetoothd lists them
};

}  // namespace mirelo::bluez

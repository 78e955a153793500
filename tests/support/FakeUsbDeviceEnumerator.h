#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ble/UsbDeviceEnumerator.h"

namespace mirelo {

// UsbDeviceEnumerator for tests: a scripted device list and open outcomes by device path;
// records the paths it was asked to open.
class FakeUsbDeviceEnumerator : public UsbDeviceEnumerator {
public:
    std::optional<std::vector<UsbDevice>> PresentDevices() override { return devices; }

    ExclusiveOpen TryOpenExclusive(const UsbDevice& device) override {
        openedPaths.push_back(device.path);
        auto it = openOutcomes.find(device.path);
        return it == openOutcomes.end() ? ExclusiveOpen::Opened : it->second;
    }

    std::optional<std::vector<UsbDevice>> devices = std::vector<UsbDevice>{};
    std::map<std::string, ExclusiveOpen> openOutcomes;  // Opened for paths not listed
    std::vector<std::string> openedPaths;
};

}  // namespace mirelo

#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mirelo {

// One USB device that is present now.
struct UsbDevice {
    std::string hardwareId;     // first hardware id, for example "USB\VID_0A12&PID_0001&REV_0100"
    std::string driverService;  // name of the driver service bound to it; empty when none
    std::string path;           // what an exclusive open goes to; empty when it has none
};

// How an attempt to open a device exclusively ended.
enum class ExclusiveOpen { Opened, Busy, Failed };

// Lists the present USB devices and tests whether another process holds one.
class UsbDeviceEnumerator {
public:
    virtual ~UsbDeviceEnumerator() = default;

    // The present devices; nothing when the list cannot be obtained.
    virtual std::optional<std::vector<UsbDevice>> PresentDevices() = 0;

    // Opens `device` for reading and writing without sharing and closes it again at once.
    // Busy when another process holds it; Failed for any other error.
    virtual ExclusiveOpen TryOpenExclusive(const UsbDevice& device) = 0;
};

}  // namespace mirelo

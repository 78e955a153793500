#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ble/UsbDeviceEnumerator.h"
#include "core/EventLoop.h"
#include "sim/DeliveryQueue.h"

namespace mirelo::sim {

// The simulated host dongle as the USB bus shows it, and the platform notifications that
// come with it: a device-change notification when it is unplugged, and power notifications
// when the PC suspends and resumes.
class SimDongle : public UsbDeviceEnumerator {
public:
    enum class Presence { Present, Absent, NoDriver, Busy };

    struct Settings {
        Presence presence = Presence::Present;
        std::string serial = "SIM0001";  // tells dongles (and their pairing stores) apart
        // Scripted events, in milliseconds after the dongle was made.
        std::optional<uint32_t> unplugAfterMs;
        // On an air of several simulated adapters, the one unplugAfterMs pulls out; empty: the
        // first.
        std::string unplugAdapter;
        std::optional<uint32_t> suspendAfterMs;
        std::optional<uint32_t> resumeAfterMs;
    };

    static constexpr uint32_t kTimerId = 0x51D1;
    // Notification codes: device removal complete; suspend; resume from suspend.
    static constexpr uint32_t kDeviceRemoveComplete = 0x8004;
    static constexpr uint32_t kPowerSuspend = 4;
    static constexpr uint32_t kPowerResumeSuspend = 7;

    static constexpr const char* kHardwareIdPrefix = "USB\\VID_0A12&PID_0001\\";
    static constexpr const char* kDriverService = "vornikusb";

    SimDongle(EventLoop& loop, Settings settings);

    std::optional<std::vector<UsbDevice>> PresentDevices() override;
    ExclusiveOpen TryOpenExclusive(const UsbDevice& device) override;

    // Whoever reacts to the notifications (the controller); each arrives as a task on the loop.
    void SetDeviceChangeHandler(std::function<void(uint32_t code)> handler);
    void SetPowerHandler(std::function<void(uint32_t code)> handler);

    // Pulls the dongle out while the tool runs.
    void Unplug();
    void Suspend();
    void Resume();

    const Settings& Current() const { return m_settings; }

private:
    void Notify(const std::function<void(uint32_t)>& handler, uint32_t code);

    Settings m_settings;
    DeliveryQueue m_queue;
    std::function<void(uint32_t)> m_deviceChange;
    std::function<void(uint32_t)> m_power;
};

}  // namespace mirelo::sim

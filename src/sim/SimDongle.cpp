/*
 * Shows the simulated dongle on a fake USB bus next to a root hub, and delivers its scripted
 * unplug, suspend and resume as handler calls queued on its own DeliveryQueue timer. Presence
 * decides what enumeration lists and how an exclusive open ends. Unplug switches presence to
 * Absent before it queues the removal notice.
 */
#include "sim/SimDongle.h"

namespace mirelo::sim {

namespace {
// Another device on the bus, so that a scan has more than the dongle to walk.
const UsbDevice kRootHub{"USB\\ROOT_HUB30\\4&1B2D3F4&0&0", "usbhub3", ""};
}  // namespace

SimDongle::SimDongle(EventLoop& loop, Settings settings)
    : m_settings(std::move(settings)), m_queue(loop, kTimerId) {
    if (m_settings.unplugAfterMs) m_queue.After(*m_settings.unplugAfterMs, [this] { Unplug(); });
    if (m_settings.suspendAfterMs) m_queue.After(*m_settings.suspendAfterMs, [this] { Suspend(); });
    if (m_settings.resumeAfterMs) m_queue.After(*m_settings.resumeAfterMs, [this] { Resume(); });
}

std::optional<std::vector<UsbDevice>> SimDongle::PresentDevices() {
    // The root hub is always listed. The dongle is added unless Absent, and with NoDriver it keeps
    // its hardware ID but its driver fields are left empty.
    std::vector<UsbDevice> devices{kRootHub};
    if (m_settings.presence != Presence::Absent) {
        const bool driver = m_settings.presence != Presence::NoDriver;
        devices.push_back(UsbDevice{kHardwareIdPrefix + m_settings.serial,
                                    driver ? kDriverService : "",
                                    driver ? "sim-dongle:" + m_settings.serial : ""});
    }
    return devices;
}

ExclusiveOpen SimDongle::TryOpenExclusive(const UsbDevice& device) {
    // The open fails for an entry with an empty path, or once the dongle is Absent (that is, after
    // Unplug). Busy presence gives Busy, and anything else gives Opened.
    if (device.path.empty() || m_settings.presence == Presence::Absent) {
        return ExclusiveOpen::Failed;
    }
    return m_settings.presence == Presence::Busy ? ExclusiveOpen::Busy : ExclusiveOpen::Opened;
}

void SimDongle::SetDeviceChangeHandler(std::function<void(uint32_t code)> handler) {
    m_deviceChange = std::move(handler);
}

void SimDongle::SetPowerHandler(std::function<void(uint32_t code)> handler) {
    m_power = std::move(handler);
}

void SimDongle::Unplug() {
    // Presence changes at once, so a handler that enumerates when the queued notice arrives no
    // longer finds the dongle.
    m_settings.presence = Presence::Absent;
    Notify(m_deviceChange, kDeviceRemoveComplete);
}

void SimDongle::Suspend() { Notify(m_power, kPowerSuspend); }

void SimDongle::Resume() { Notify(m_power, kPowerResumeSuspend); }

void SimDongle::Notify(const std::function<void(uint32_t)>& handler, uint32_t code) {
    // Looked up when the task runs: a handler set meanwhile still gets it.
    m_queue.After(0, [&handler, code] {
        if (handler) handler(code);
    });
}

}  // namespace mirelo::sim

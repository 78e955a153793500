#include "tool/BluezBackend.h"

#include <cstdlib>

#include "app/OTAUpdateToolDlg.h"

namespace mirelo {

namespace {

// The names the tool keeps for devices paired through bluetoothd, in the data directory.
constexpr const char* kNamesFile = "bluez-names.txt";

bluez::BluezHostSettings HostSettings(const std::string& adapter) {
    bluez::BluezHostSettings settings;
    settings.adapter = adapter;
    const auto dataDirectory = sim::SimRadio::DefaultDataDirectory();
    if (!dataDirectory.empty()) settings.pairingNamesFile = dataDirectory / kNamesFile;
    // bluetoothd started with another configuration file (bluetoothd -f) names it here.
    if (const char* conf = std::getenv("MIRELO_BLUETOOTHD_CONF")) settings.mainConfPath = conf;
    return settings;
}

}  // namespace

BluezBackend::BluezBackend(EventLoop& loop, const std::string& adapter, UserPrompts& prompts)
    : m_loop(loop),
      m_host(loop, HostSettings(adapter)),
      m_check([this] { return m_host.ProbeAdapter(); }, prompts) {}

void BluezBackend::Notify(COTAUpdateToolDlg& dlg) {
    m_host.SetDeviceChangeHandler([&dlg](uint32_t code) { dlg.OnDeviceChange(code); });
}

void BluezBackend::Started(COTAUpdateToolDlg& dlg) {
    m_sleepWatch = std::make_unique<bluez::SleepWatch>(
        m_loop, [&dlg](uint32_t code) { dlg.OnPowerBroadcast(code); });
    m_sleepWatch->Start();
}

}  // namespace mirelo

/*
 * Checks a device after its update. OnConnected chooses the engine by the run's method and
 * registers it as a listener of the connection manager, and the engine's timer runs through
 * ArmEngineTimer. The check ends through OnEngineDone or Fail. Both keep only the first verdict,
 * so later reports change nothing. The destructor kills the timer and unregisters the engine.
 */
#include "app/DeviceCheck.h"

#include "app/ControlIds.h"
#include "core/EventBus.h"
#include "core/TextFormat.h"
#include "engine/bootloader/OtaUuids.h"

namespace mirelo {

namespace {

constexpr const char* kAfterRestart = "After its restart the device ";

}  // namespace

// An empty key database name becomes the default database path.
DeviceCheck::DeviceCheck(EventLoop& loop, CBLEInterface& ble, UpgradeMethod method, KeyTexts before,
                         const std::string& keyDatabase)
    : m_loop(loop),
      m_ble(ble),
      m_method(method),
      m_before(std::move(before)),
      m_keyDatabase(keyDatabase.empty() ? CCsKeysInfo::DefaultDatabasePath().string()
                                        : keyDatabase) {}

DeviceCheck::~DeviceCheck() {
    // Killing the timer first keeps its callback, which holds this, from running after the object
    // is gone.
    m_loop.KillTimer(CHECK_TIMER_ID);
    // This runs before the engine members are destroyed, so the connection manager lets go of the
    // engine before it is freed.
    if (m_engine) m_ble.RemoveListener(*m_engine);
}

void DeviceCheck::ArmEngineTimer(uint32_t periodMs) {
    if (!m_engine) return;
    m_loop.SetTimer(CHECK_TIMER_ID, periodMs, [this] {
        // The callback kills its own timer, so each arming gives one expiry; the engine may arm
        // again from OnTimer.
        m_loop.KillTimer(CHECK_TIMER_ID);
        if (m_engine) m_engine->OnTimer();
    });
}

void DeviceCheck::OnConnected() {
    const BleDevice* device = m_ble.SelectedDevice();
    // A check runs at most one engine: once a verdict exists or an engine has started, a new link
    // does nothing, and with no selected device nothing starts.
    if (m_verdict || m_engine || !device) return;
    if (m_method == UpgradeMethod::Bootloader) {
        StartBootloaderCheck(*device);
    } else {
        StartVmUpgradeCheck();
    }
}

void DeviceCheck::StartBootloaderCheck(const BleDevice& device) {
    GattService service;
    // Finding the bootloader's service means the device restarted into its bootloader, so the
    // check fails before any engine is made.
    if (device.FindService(OtaUuid(OTA_BOOTLOADER_SERVICE), service)) {
        Fail(std::string(kAfterRestart) + "is in its bootloader, not in its application.");
        return;
    }
    if (!device.FindService(OtaUuid(OTA_APPLICATION_SERVICE), service)) {
        Fail(std::string(kAfterRestart) + "does not offer the application's update service.");
        return;
    }
    m_bootloaderEngine = std::make_unique<CVornikOTA>(m_ble, m_values, m_keyDatabase);
    m_bootloaderEngine->SetIdentityCheck(true);
    m_engine = m_bootloaderEngine.get();
    // The engine is a listener before Start runs, so it already receives what its start brings
    // about.
    m_ble.AddListener(*m_engine);
    // The engine reports the mode it found, then reads the values.
    if (!m_engine->Start() || m_bootloaderEngine->Mode() != OTA_MODE_APPLICATION) {
        Fail(std::string(kAfterRestart) + "does not run its application.");
    }
}

void DeviceCheck::StartVmUpgradeCheck() {
    // The check itself is passed as the engine's timer.
    m_vmUpgradeEngine = std::make_unique<CTALUVMUpgrade>(*this, m_ble, m_values, 0);
    m_vmUpgradeEngine->SetConnectCheck(true);
    m_engine = m_vmUpgradeEngine.get();
    m_ble.AddListener(*m_engine);
    if (!m_engine->Start()) {
        Fail(std::string(kAfterRestart) + "does not offer its vendor command channel.");
    }
}

void DeviceCheck::OnEngineDone(int32_t status) {
    // A report that arrives after the verdict is ignored.
    if (m_verdict) return;
    // A nonzero status fails only the VM upgrade method; for the bootloader method the identity
    // comparison decides. For example, status 5 gives "(status 0x05)".
    if (m_method == UpgradeMethod::VmUpgrade && status != 0) {
        Fail(Format("%srefused a VM Upgrade Connect on its vendor channel (status 0x%02X).",
                    kAfterRestart, static_cast<unsigned>(status)));
        return;
    }
    if (const std::string changed = ChangedIdentity(); !changed.empty()) {
        Fail(changed);
        return;
    }
    m_verdict = CheckVerdict{true, {}};
    PostLog("The device runs its new image.", LOG_STATUS);
}

void DeviceCheck::Fail(const std::string& reason) {
    // The first verdict wins, whether it came from here or from OnEngineDone.
    if (m_verdict) return;
    m_verdict = CheckVerdict{false, reason};
    PostLog("Not verified: " + reason, LOG_ERROR);
}

std::string DeviceCheck::ChangedIdentity() const {
    // Identity values are compared only for the bootloader method.
    if (m_method != UpgradeMethod::Bootloader) return {};
    const KeyTexts& now = m_values.Identity();
    const struct {
        const char* name;
        const std::optional<std::string>& before;
        const std::optional<std::string>& now;
    } values[] = {
        {"Bluetooth address", m_before.address, now.address},
        {"crystal trim", m_before.crystalTrim, now.crystalTrim},
        {"Identity Root", m_before.identityRoot, now.identityRoot},
        {"Encryption Root", m_before.encryptionRoot, now.encryptionRoot},
    };
    for (const auto& value : values) {
        // A value the run did not have is skipped, and equal optionals count as unchanged.
        if (!value.before || value.before == value.now) continue;
        if (!value.now) return std::string(kAfterRestart) + "gives no " + value.name + ".";
        // For example, a crystal trim of "20" before and "1F" now gives "...gives the crystal trim
        // 0x1F, not 0x20 as before the update." Only the first difference, in array order, is
        // reported.
        return std::string(kAfterRestart) + "gives the " + value.name + " 0x" + *value.now +
               ", not 0x" + *value.before + " as before the update.";
    }
    return {};
}

}  // namespace mirelo

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ble/BLEInterface.h"
#include "core/EventLoop.h"
#include "engine/EngineTimer.h"
#include "engine/bootloader/VornikOTA.h"
#include "engine/vmupgrade/TALUVMUpgrade.h"
#include "image/ImageCheck.h"
#include "image/ImageFileHandler.h"
#include "image/KeyMerge.h"

namespace mirelo {

// What a check after an update found.
struct CheckVerdict {
    bool verified = false;
    std::string reason;  // why the device was not verified; empty when it was
};

// A check, once the device restarted into its new image, that it runs its application. On a
// new link to the device the engine of the run's method asks what a run asks before it sends
// anything: bootloader method, the application's service must be there and the bootloader's
// not, and the identity values the device gives (address, crystal trim, roots) must be those
// the run merged into the image; VM upgrade method, the vendor channel must answer a VM
// Upgrade Connect. The engine is registered with the connection manager while the check has
// it, and its timer is the check's own (CHECK_TIMER_ID). Everything runs on the loop thread.
class DeviceCheck : public IEngineTimer {
public:
    // `before`: the identity values the run read (bootloader method); `keyDatabase`: the key
    // database the run's engine used, empty for the default one.
    DeviceCheck(EventLoop& loop, CBLEInterface& ble, UpgradeMethod method, KeyTexts before,
                const std::string& keyDatabase);
    ~DeviceCheck() override;
    DeviceCheck(const DeviceCheck&) = delete;
    DeviceCheck& operator=(const DeviceCheck&) = delete;

    // The link is up: starts the engine, or concludes when the database already tells.
    void OnConnected();
    // The engine's EV_CHECK_DONE with its status.
    void OnEngineDone(int32_t status);
    // Concludes that the device is not verified for `reason`, unless a verdict was reached.
    void Fail(const std::string& reason);
    // The verdict once reached; none while the check goes on.
    const std::optional<CheckVerdict>& Verdict() const { return m_verdict; }

    // One expiry of the engine's timer per arming, as the controller gives a run's engine.
    void ArmEngineTimer(uint32_t periodMs) override;

private:
    void StartBootloaderCheck(const BleDevice& device);
    void StartVmUpgradeCheck();
    // The first identity value the device gave otherwise than before, as a reason; empty when
    // every value it gave before is the same.
    std::string ChangedIdentity() const;

    EventLoop& m_loop;
    CBLEInterface& m_ble;
    UpgradeMethod m_method;
    KeyTexts m_before;
    std::string m_keyDatabase;
    // The values the device gives now; no image is opened in it.
    ImageFileHandler m_values;
    std::unique_ptr<CVornikOTA> m_bootloaderEngine;
    std::unique_ptr<CTALUVMUpgrade> m_vmUpgradeEngine;
    IOTAObject* m_engine = nullptr;
    std::optional<CheckVerdict> m_verdict;
};

}  // namespace mirelo

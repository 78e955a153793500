#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "ble/BLEInterface.h"
#include "core/EventLoop.h"
#include "core/OtaNotify.h"
#include "engine/EngineTimer.h"
#include "engine/vmupgrade/TALUVMUpgrade.h"
#include "image/ImageFileHandler.h"

namespace mirelo::test {

// Plays the controller's role for the VM upgrade engine: once the selected device is
// connected it prepares the image and chooses the engine (register, Start, image usable),
// runs the engine timer on the loop as timer ENGINE_TIMER_ID (stopped when it fires, then
// OnTimer), and ends the run on the engine's outcome (unregister and delete; after an abort
// it also drops the link). Feed it every event bus record.
class VmUpgradeDriver : public IEngineTimer {
public:
    VmUpgradeDriver(EventLoop& loop, CBLEInterface& ble, ImageFileHandler& image,
                    int32_t minBatteryMv)
        : m_loop(loop), m_ble(ble), m_image(image), m_minBatteryMv(minBatteryMv) {}
    ~VmUpgradeDriver() override { EndRun(); }

    void OnRecord(const NotifyRecord& record) {
        const auto* event = std::get_if<EventRecord>(&record);
        if (!event) return;
        if (event->code == EV_CONNECTION_STATE) {
            if (m_ble.State() == ConnectionState::Connected && !m_engine && !outcome) {
                ChooseEngine();
            }
        } else if (const auto* status = std::get_if<UpgradeStatus>(&event->data);
                   status && event->code == EV_UPGRADE_STATUS) {
            if (status->kind == STATUS_PROGRESS) {
                progress.push_back(status->value);
            } else if (status->kind != STATUS_NONE) {
                outcome = *status;
                EndRun();
                if (status->kind == STATUS_ABORTED) {
                    m_ble.SetState(ConnectionState::Disconnecting);
                }
            }
        }
    }

    void ArmEngineTimer(uint32_t periodMs) override {
        if (!m_engine) return;
        ++timersArmed;
        m_loop.SetTimer(ENGINE_TIMER_ID, periodMs, [this] {
            m_loop.KillTimer(ENGINE_TIMER_ID);
            if (m_engine) m_engine->OnTimer();
        });
    }

    // The operator's Abort.
    void Abort() {
        if (m_engine) m_engine->Abort();
    }

    CTALUVMUpgrade* Engine() const { return m_engine.get(); }
    int32_t EngineState() const { return m_engine ? m_engine->State() : -1; }

    bool engineRefused = false;  // Start answered false, or the image was unusable
    std::optional<UpgradeStatus> outcome;
    std::vector<int32_t> progress;
    int timersArmed = 0;

private:
    void ChooseEngine() {
        if (!m_image.Prepare()) {
            engineRefused = true;
            return;
        }
        auto engine = std::make_unique<CTALUVMUpgrade>(*this, m_ble, m_image, m_minBatteryMv);
        m_ble.AddListener(*engine);
        if (engine->Start() && !m_image.IsUnsupportedForVmUpgrade()) {
            m_engine = std::move(engine);
            return;
        }
        m_ble.RemoveListener(*engine);
        engineRefused = true;
    }

    void EndRun() {
        if (!m_engine) return;
        m_ble.RemoveListener(*m_engine);
        m_engine.reset();
        m_loop.KillTimer(ENGINE_TIMER_ID);
    }

    EventLoop& m_loop;
    CBLEInterface& m_ble;
    ImageFileHandler& m_image;
    int32_t m_minBatteryMv;
    std::unique_ptr<CTALUVMUpgrade> m_engine;
};

}  // namespace mirelo::test

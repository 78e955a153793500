#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/BLEInterface.h"
#include "core/EventBus.h"
#include "engine/bootloader/VornikOTA.h"
#include "image/ImageFileHandler.h"

namespace mirelo::test {

// Plays the controller's part for the bootloader engine: takes every record off the event
// bus, chooses the engine once the selected device is connected, starts the transfer when the
// engine is ready in bootloader mode, and ends the run on its outcome. Every record is kept
// as text ("LOG_INFO text", "EV_OTA_MODE 2", "EV_UPGRADE_STATUS 7 100").
class EngineDriver {
public:
    EngineDriver(EventLoop& loop, CBLEInterface& ble, ImageFileHandler& image,
                 std::string keyDatabase)
        : m_ble(ble), m_image(image), m_keyDatabase(std::move(keyDatabase)) {
        SetNotifyTarget(loop, [this](NotifyRecord& record) { Handle(record); });
    }
    ~EngineDriver() {
        ClearNotifyTarget();
        if (m_engine) m_ble.RemoveListener(*m_engine);
    }
    EngineDriver(const EngineDriver&) = delete;
    EngineDriver& operator=(const EngineDriver&) = delete;

    // Answer the challenge: SetChallengeResponse(1) after Start, as the controller does when
    // the key box holds a key.
    bool challengeResponse = false;
    // Runs right before the driver starts the transfer.
    std::function<void()> beforeTransfer;

    std::vector<std::string> posted;
    std::vector<int32_t> progress;
    // The run's outcome: the first status that ends it, or EV_KEY_MERGE_FAILED.
    std::optional<std::string> outcome;
    bool noMethod = false;  // Start answered false

    CVornikOTA* Engine() const { return m_engine.get(); }
    bool Ended() const { return outcome.has_value() || noMethod; }

    // The texts posted since the last take.
    std::vector<std::string> TakePosted() {
        auto taken = std::move(posted);
        posted.clear();
        return taken;
    }

    static std::string Describe(const NotifyRecord& record) {
        if (const auto* log = std::get_if<LogRecord>(&record)) {
            return std::string(LogLevelName(log->level)) + " " + log->text;
        }
        const auto& event = std::get<EventRecord>(record);
        std::string text = EventCodeName(event.code);
        if (const auto* status = std::get_if<UpgradeStatus>(&event.data)) {
            text += std::string(" ") + StatusKindName(status->kind) + " " +
                    std::to_string(status->value);
        } else if (const auto* number = std::get_if<int32_t>(&event.data)) {
            text += " " + std::to_string(*number);
        } else if (const auto* byte = std::get_if<uint8_t>(&event.data)) {
            text += " " + std::to_string(*byte);
        }
        return text;
    }

private:
    void Handle(const NotifyRecord& record) {
        posted.push_back(Describe(record));
        const auto* event = std::get_if<EventRecord>(&record);
        if (!event) return;
        switch (event->code) {
            case EV_CONNECTION_STATE:
                if (m_ble.State() == ConnectionState::Connected && !m_engine && !Ended()) Choose();
                break;
            case EV_OTA_MODE:
                m_mode = std::get<uint8_t>(event->data);
                break;
            case EV_BOOTLOADER_READY:
                if (m_engine && m_mode == OTA_MODE_BOOTLOADER &&
                    m_engine->GetState() == CVornikOTA::ST_IDLE) {
                    if (beforeTransfer) beforeTransfer();
                    m_engine->StartImageTransfer();
                }
                break;
            case EV_UPGRADE_STATUS: {
                const auto status = std::get<UpgradeStatus>(event->data);
                if (status.kind == STATUS_PROGRESS) {
                    progress.push_back(status.value);
                } else if (status.kind != STATUS_NONE && !outcome) {
                    EndRun(posted.back());
                    if (status.kind == STATUS_ABORTED &&
                        m_ble.State() == ConnectionState::Connected) {
                        m_ble.SetState(ConnectionState::Disconnecting);
                    }
                }
                break;
            }
            case EV_KEY_MERGE_FAILED:
                EndRun(posted.back());
                break;
            default:
                break;
        }
    }

    void Choose() {
        ASSERT_TRUE(m_image.Prepare()) << "the test image cannot be prepared";
        m_engine = std::make_unique<CVornikOTA>(m_ble, m_image, m_keyDatabase);
        m_ble.AddListener(*m_engine);
        if (m_engine->Start()) {
            m_engine->SetChallengeResponse(challengeResponse ? 1 : 0);
            return;
        }
        m_ble.RemoveListener(*m_engine);
        m_engine.reset();
        noMethod = true;
    }

    void EndRun(const std::string& why) {
        outcome = why;
        if (m_engine) {
            m_ble.RemoveListener(*m_engine);
            m_engine.reset();
        }
        m_image.Close();
    }

    CBLEInterface& m_ble;
    ImageFileHandler& m_image;
    std::string m_keyDatabase;
    std::unique_ptr<CVornikOTA> m_engine;
    uint8_t m_mode = 0;
};

}  // namespace mirelo::test

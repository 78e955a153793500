// The engine's life: start, abort, the engine timer, the link's state and the shared helpers.

#include "engine/vmupgrade/TALUVMUpgrade.h"

#include <cstdarg>

#include "ble/BLEInterface.h"
#include "core/EventBus.h"
#include "core/TextFormat.h"
#include "image/ImageFileHandler.h"

namespace mirelo {

CTALUVMUpgrade::CTALUVMUpgrade(IEngineTimer& controller, CBLEInterface& ble,
                               ImageFileHandler& image, int32_t minBatteryMv)
    : m_pController(&controller), m_pBLE(&ble), m_pImage(&image), m_nMinBatteryMv(minBatteryMv) {}

bool CTALUVMUpgrade::Start() {
    if (!LinkConnected()) return false;
    m_serviceFound = FindTaluService();
    if (m_nState == VMU_IDLE && m_serviceFound) return StartNotificationSetup();
    return false;
}

void CTALUVMUpgrade::Abort() {
    if (!LinkConnected()) return;
    Log(LOG_STATUS, "Aborting OTA...");
    switch (m_nState) {
        case VMU_CONFIGURING_NOTIFICATIONS:
        case VMU_TRANSFER_COMPLETE:
        case VMU_WAITING_FOR_RECONNECT:
            EndRun(STATUS_ABORTED, 100);
            break;
        case VMU_CONNECTING:
        case VMU_REGISTERING:
        case VMU_SYNCING:
        case VMU_STARTING:
        case VMU_WAITING_FOR_DATA_REQUEST:
        case VMU_SENDING_DATA:
        case VMU_VALIDATION_BACKOFF:
        case VMU_VALIDATING:
        case VMU_RESUMING:
        case VMU_WAITING_FOR_COMMIT:
        case VMU_COMMITTING:
            BeginAbort();
            break;
        case VMU_DISCONNECTING:
            // The device reported the upgrade complete but does not acknowledge the closing of
            // the VM upgrade connection: the link is dropped, which ends the run as the
            // device's own disconnection would.
            RequestDisconnection();
            break;
        case VMU_ABORTING:
        case VMU_ABORT_CONFIRMED:
            // An abort the device began on its own has no answer timer yet; the operator's
            // Abort gives it one, so that a device that never closes ends the run all the same.
            if (!m_bTimerArmed) ArmTimer(VMU_ABORT_TIMEOUT_MS);
            break;
        default:
            break;  // idle, or the link already being dropped
    }
}

void CTALUVMUpgrade::OnTimer() {
    if (!m_bTimerArmed) return;
    m_bTimerArmed = false;
    switch (m_nState) {
        case VMU_CONNECTING:
            SendVmUpgradeConnect();
            Log(LOG_STATUS, "Sending VM Upgrade Connect command");
            break;
        case VMU_VALIDATION_BACKOFF:
            SendUpgradeMessage(UPGRADE_IS_VALIDATION_DONE_REQ);
            Log(LOG_STATUS, "Sending Is Validation Done Request");
            m_nState = VMU_VALIDATING;
            break;
        case VMU_ABORTING:
        case VMU_ABORT_CONFIRMED:
            // A device that never answers the abort (one that had not opened its VM upgrade
            // connection yet, or a silent one) must not keep the run waiting for ever.
            Log(LOG_ERROR, "No answer to the abort from the device.");
            EndRun(STATUS_ABORTED, 100);
            break;
        case VMU_TRANSFER_COMPLETE:
            // The device kept the link after the transfer: open the VM upgrade connection
            // again on it.
            if (!LinkConnected()) break;
            Log(LOG_STATUS, "Device did not disconnect, assuming it can continue.");
            SendVmUpgradeConnect();
            Log(LOG_STATUS, "Sending VM Upgrade Connect command");
            m_nState = VMU_CONNECTING;
            break;
        default:
            Log(LOG_ERROR, "Unexpected TALU VM Upgrade timeout at state %d", m_nState);
            break;
    }
}

uint32_t CTALUVMUpgrade::OnConnectionState(uint32_t state) {
    if (state == static_cast<uint32_t>(ConnectionState::Connected)) m_outcomePosted = false;
    if (state == static_cast<uint32_t>(ConnectionState::Idle)) {
        switch (m_nState) {
            case VMU_IDLE:
                EndRun(STATUS_CANCELLED, 100);
                break;
            case VMU_TRANSFER_COMPLETE:
                Reconnect();
                break;
            case VMU_DISCONNECTING:
            case VMU_DISCONNECTED:
                EndRun(STATUS_COMPLETE, 100);
                break;
            default:
                EndRun(STATUS_FAILED, 0);
                break;
        }
    } else if (m_nState == VMU_WAITING_FOR_RECONNECT && LinkConnected()) {
        Log(LOG_STATUS, "Device has reconnected after reboot");
        m_nState = VMU_IDLE;
        StartNotificationSetup();
    }
    return 0;
}

void CTALUVMUpgrade::Reconnect() {
    m_bTimerArmed = false;
    // A reconnection the manager could not start (a host started again after a suspend knows
    // no device) would leave the run waiting for a link that never comes.
    if (!m_pBLE->Connect(m_deviceAddress) || m_pBLE->State() == ConnectionState::Idle) {
        Log(LOG_ERROR, "Could not reconnect to the device after its reboot.");
        EndRun(STATUS_FAILED, 0);
        return;
    }
    m_nState = VMU_WAITING_FOR_RECONNECT;
}

void CTALUVMUpgrade::BeginAbort() {
    m_nState = VMU_ABORTING;
    SendUpgradeMessage(UPGRADE_ABORT_REQ);
    ArmTimer(VMU_ABORT_TIMEOUT_MS);
}

void CTALUVMUpgrade::EndRun(int32_t kind, int32_t value) {
    // One outcome per link: its end can reach the engine after an abort's outcome went out
    // and before the controller let the engine go.
    if (m_outcomePosted) return;
    m_outcomePosted = true;
    RewindImage();
    m_nState = VMU_IDLE;
    // A check is no run: it has no outcome to tell.
    if (!m_connectCheck) PostEvent(EV_UPGRADE_STATUS, UpgradeStatus{kind, value});
}

void CTALUVMUpgrade::RewindImage() {
    m_pImage->Rewind();
    m_nImagePosition = 0;
}

void CTALUVMUpgrade::ArmTimer(uint32_t periodMs) {
    m_pController->ArmEngineTimer(periodMs);
    m_bTimerArmed = true;
}

void CTALUVMUpgrade::RequestDisconnection() { m_pBLE->SetState(ConnectionState::Disconnecting); }

bool CTALUVMUpgrade::LinkConnected() const { return m_pBLE->State() == ConnectionState::Connected; }

void CTALUVMUpgrade::Log(int32_t level, const char* format, ...) const {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    PostLog(std::move(text), level);
}

}  // namespace mirelo

// The VM upgrade session around the transfer: opening the VM upgrade connection, sync and
// start, commit and completion, error indications, the abort and unsupported messages.

#include "ble/BLEInterface.h"
#include "core/ByteReader.h"
#include "core/ByteWriter.h"
#include "core/EventBus.h"
#include "engine/vmupgrade/TALUVMUpgrade.h"
#include "engine/vmupgrade/UpgradeErrorNames.h"
#include "image/ImageFileHandler.h"

namespace mirelo {

// A connect acknowledgement counts only while connecting; one arriving in any other state is
// dropped.
void CTALUVMUpgrade::OnConnectAck(uint8_t status) {
    if (m_nState != VMU_CONNECTING) return;
    if (m_connectCheck) {
        Log(LOG_STATUS, "TALU VMU Connect answered with status code 0x%02X", status);
        PostEvent(EV_CHECK_DONE, static_cast<int32_t>(status));
        m_nState = VMU_IDLE;
        // A refused check leaves the engine idle with the link still up.
        if (status != 0) return;
        // Its acknowledgement ends the link, as at the end of a run.
        SendVmUpgradeDisconnect();
        m_nState = VMU_DISCONNECTING;
        return;
    }
    // A refused connect in a run posts nothing here. The outcome comes only when the link goes
    // idle, which ends an idle engine's run as cancelled.
    if (status != 0) {
        Log(LOG_ERROR, "TALU VMU Connect failed with status code 0x%02X\n", status);
        m_nState = VMU_IDLE;
        return;
    }
    Log(LOG_STATUS, "TALU VMU Connected. Status code 0x%02X\n", status);
    Log(LOG_STATUS, "Sending Register Notification command");
    SendRegisterNotification();
    m_nState = VMU_REGISTERING;
}

void CTALUVMUpgrade::OnRegisterAck(uint8_t status) {
    if (m_nState != VMU_REGISTERING) return;
    if (status != 0) {
        Log(LOG_ERROR, "TALU Register Notification failed with status code 0x%02X\n", status);
        m_nState = VMU_IDLE;
        return;
    }
    Log(LOG_STATUS, "TALU Notification registered. Status code 0x%02X\n", status);
    Log(LOG_STATUS, "Sending Upgrade Sync REQ");
    // The device must echo this id in its sync confirmation, and OnSyncCfm compares the two.
    m_nSyncId = VMU_SYNC_ID;
    // The payload is the id as 4 big-endian bytes.
    SendUpgradeMessage(UPGRADE_SYNC_REQ, ByteWriter().Be32(m_nSyncId).Bytes());
    m_nState = VMU_SYNCING;
}

void CTALUVMUpgrade::OnSyncCfm(std::span<const uint8_t> p) {
    if (m_nState != VMU_SYNCING) {
        Log(LOG_ERROR, "Unexpected Sync CFM Response in state %d", m_nState);
        SendControlAck(TALU_STATUS_INCORRECT_STATE);
        return;
    }
    // The payload is a resume point (1 byte), the echoed sync id (4 bytes, big-endian) and the
    // protocol version (1 byte). The version is checked before the id.
    if (p.size() != 6) {
        Log(LOG_ERROR, "Unexpected Sync CFM Response length: %d", static_cast<int>(p.size()));
        SendControlAck(TALU_STATUS_INVALID_PARAMETER);
        return;
    }
    ByteReader fields(p);
    const uint8_t resumePoint = fields.U8();
    const uint32_t syncId = fields.Be32();
    const uint8_t version = fields.U8();
    Log(LOG_STATUS, "TALU Sync CFM Response RP: %d PID: 0x%08X Version: %d", resumePoint, syncId,
        version);
    if (version != VMU_PROTOCOL_VERSION) {
        Log(LOG_ERROR, "TALU Sync CFM Protocol version %d not supported.", version);
        SendControlAck(TALU_STATUS_INVALID_PARAMETER);
        return;
    }
    if (syncId != m_nSyncId) {
        Log(LOG_ERROR, "TALU Sync CFM PID 0x%08X does not match Sync Req PID: %08X", syncId,
            m_nSyncId);
        SendControlAck(TALU_STATUS_INVALID_PARAMETER);
        return;
    }
    SendControlAck(TALU_STATUS_SUCCESS);
    SendUpgradeMessage(UPGRADE_START_REQ);
    // The image is rewound so that the device's data requests count from byte 0.
    RewindImage();
    Log(LOG_STATUS, "Sending Upgrade Start REQ");
    if (resumePoint == VMU_RESUME_AFTER_TRANSFER) {
        Log(LOG_STATUS, "Resuming upgrade assuming data has been transferred.");
        m_nState = VMU_RESUMING;
    } else if (resumePoint == VMU_RESUME_FROM_START) {
        Log(LOG_STATUS, "Starting upgrade from the beginning.");
        m_nState = VMU_STARTING;
    } else {
        // The state stays VMU_SYNCING here, so the following Start CFM is refused with
        // INCORRECT_STATE.
        Log(LOG_ERROR, "Unsupported resume point: %d", resumePoint);
    }
}

void CTALUVMUpgrade::OnStartCfm(std::span<const uint8_t> p) {
    // The length is checked before the state. The payload is a status byte and a 16-bit big-endian
    // battery level in mV.
    if (p.size() != 3) {
        Log(LOG_ERROR, "Unexpected Start CFM Response length: %d", static_cast<int>(p.size()));
        SendControlAck(TALU_STATUS_INVALID_PARAMETER);
        return;
    }
    ByteReader fields(p);
    const uint8_t status = fields.U8();
    const uint32_t batteryMv = fields.Be16();
    Log(LOG_STATUS, "TALU Start CFM Response Status: %d Battery level: %d", status,
        static_cast<int>(batteryMv));
    if (m_nState != VMU_STARTING && m_nState != VMU_RESUMING) {
        Log(LOG_ERROR, "Unexpected Start CFM Response in state %d", m_nState);
        SendControlAck(TALU_STATUS_INCORRECT_STATE);
        return;
    }
    SendControlAck(TALU_STATUS_SUCCESS);
    const bool resuming = m_nState == VMU_RESUMING;

    // While resuming, a non-zero status leaves the engine in VMU_RESUMING with no further message.
    if (status == 0 && resuming) {
        // The battery is not tested again after the transfer.
        const uint8_t proceed = 0;
        SendUpgradeMessage(UPGRADE_IN_PROGRESS_RES, std::span(&proceed, 1));
        Log(LOG_STATUS, "Sending Upgrade In Progress Res (abort = false)");
        m_nState = VMU_WAITING_FOR_COMMIT;
        return;
    }
    // A negative minimum, taken as unsigned, rejects every level.
    if (status == 0 && batteryMv >= static_cast<uint32_t>(m_nMinBatteryMv)) {
        Log(LOG_STATUS, "Sending Upgrade Start Data REQ");
        SendUpgradeMessage(UPGRADE_START_DATA_REQ);
        m_nState = VMU_WAITING_FOR_DATA_REQUEST;
        return;
    }
    if (status == 0) {
        Log(LOG_ERROR, "Start CFM: Battery level too low. (%dmV, < %dmV)",
            static_cast<int>(batteryMv), m_nMinBatteryMv);
    } else if (status == VMU_ERROR_APP_NOT_READY) {
        Log(LOG_ERROR, "Start CFM: APP NOT READY");
    } else {
        Log(LOG_ERROR, "Start CFM: %s(error %d)", LookupUpgradeErrorName(status), status);
    }
    // A refused start from the beginning ends the run; while resuming the engine waits.
    if (!resuming) {
        m_nState = VMU_IDLE;
        // Going idle before dropping the link means the link's end posts STATUS_CANCELLED through
        // OnConnectionState.
        RequestDisconnection();
    }
}

void CTALUVMUpgrade::OnCommitReq() {
    if (m_nState != VMU_WAITING_FOR_COMMIT) {
        Log(LOG_ERROR, "Unexpected Commit REQ in state %d", m_nState);
        SendControlAck(TALU_STATUS_INCORRECT_STATE);
        return;
    }
    Log(LOG_STATUS, "Received TALU Commit REQ");
    SendControlAck(TALU_STATUS_SUCCESS);
    const uint8_t commit = 0;
    SendUpgradeMessage(UPGRADE_COMMIT_RES, std::span(&commit, 1));
    Log(LOG_STATUS, "Sending TALU Commit Res (Commit? = TRUE)");
    m_nState = VMU_COMMITTING;
}

// The disconnect sent here is acknowledged in OnDisconnectAck, which drops the link. A link that
// ends in VMU_DISCONNECTING or VMU_DISCONNECTED posts STATUS_COMPLETE.
void CTALUVMUpgrade::OnCompleteInd() {
    if (m_nState != VMU_COMMITTING) {
        Log(LOG_ERROR, "Unexpected Complete IND in state %d", m_nState);
        SendControlAck(TALU_STATUS_INCORRECT_STATE);
        return;
    }
    Log(LOG_STATUS, "Received Upgrade Complete IND");
    SendControlAck(TALU_STATUS_SUCCESS);
    Log(LOG_STATUS, "Send TALU VM Upgrade Disconnect");
    SendVmUpgradeDisconnect();
    m_nState = VMU_DISCONNECTING;
}

void CTALUVMUpgrade::OnDisconnectAck(uint8_t status) {
    // Any disconnect acknowledgement outside VMU_DISCONNECTING ends the run as aborted, whatever
    // its status; this is normally the one that follows OnAbortCfm.
    if (m_nState != VMU_DISCONNECTING) {
        // The end of an abort.
        Log(LOG_ERROR, "TALU VMU Disconnect ACK with status code 0x%02X\n", status);
        EndRun(STATUS_ABORTED, 100);
        return;
    }
    if (status != 0) {
        Log(LOG_ERROR, "TALU VMU Disconnect failed with status code 0x%02X\n", status);
        // A refused disconnect leaves the engine idle with the link still up.
        m_nState = VMU_IDLE;
        return;
    }
    Log(LOG_STATUS, "TALU VMU Disconnected. Status code 0x%02X\n", status);
    RequestDisconnection();
    m_nState = VMU_DISCONNECTED;
}

void CTALUVMUpgrade::OnErrorWarnInd(std::span<const uint8_t> p) {
    // The payload is one 16-bit big-endian code, and it is acknowledged before it is acted on.
    if (p.size() != 2) {
        Log(LOG_ERROR, "Unexpected ErrorWarn IND length: %d", static_cast<int>(p.size()));
        SendControlAck(TALU_STATUS_INVALID_PARAMETER);
        return;
    }
    SendControlAck(TALU_STATUS_SUCCESS);
    const auto code = static_cast<int32_t>(ByteReader(p).Be16());
    Log(LOG_STATUS, "TALU ErrorWarn IND: %s(code: %d) in State: %d", LookupUpgradeErrorName(code),
        code, m_nState);
    // A code of 0 is only logged, and the run goes on.
    if (code == 0) return;
    // Warnings end the run as errors do.
    m_nState = VMU_IDLE;
    RequestDisconnection();
}

// There is no state check here, so any abort confirmation sends the VM upgrade disconnect. A timer
// armed by BeginAbort or Abort stays armed and ends the run if no acknowledgement comes.
void CTALUVMUpgrade::OnAbortCfm() {
    Log(LOG_STATUS, "Received Abort CFM.");
    SendControlAck(TALU_STATUS_SUCCESS);
    SendVmUpgradeDisconnect();
    m_nState = VMU_ABORT_CONFIRMED;
}

// Only the six opcodes listed in OnUpgradeMessage reach this method. Each is logged and answered
// with NOT_SUPPORTED, and the state does not change.
void CTALUVMUpgrade::OnUnsupportedMessage(uint8_t opcode) {
    const char* text = "";
    switch (opcode) {
        case UPGRADE_SUSPEND_IND:
            text = "Suspend IND not supported.";
            break;
        case UPGRADE_RESUME_IND:
            text = "Resume IND not supported.";
            break;
        case UPGRADE_PROGRESS_CFM:
            text = "Progress CFM not supported.";
            break;
        case UPGRADE_IN_PROGRESS_IND:
            text = "InProgress IND not supported.";
            break;
        case UPGRADE_VERSION_CFM:
            text = "Version CFM not supported.";
            break;
        case UPGRADE_VARIANT_CFM:
            text = "Variant CFM not supported.";
            break;
    }
    Log(LOG_ERROR, "%s", text);
    SendControlAck(TALU_STATUS_NOT_SUPPORTED);
}

}  // namespace mirelo

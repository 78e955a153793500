// The transfer: serving the device's data requests, the acknowledged data packets, validation
// with back-off, and the transfer-complete exchange before the device restarts.

#include <algorithm>

#include "core/ByteReader.h"
#include "core/EventBus.h"
#include "core/TextFormat.h"
#include "engine/vmupgrade/TALUVMUpgrade.h"
#include "image/ImageFileHandler.h"

namespace mirelo {

void CTALUVMUpgrade::OnDataBytesReq(std::span<const uint8_t> p) {
    if (m_nState != VMU_WAITING_FOR_DATA_REQUEST) {
        Log(LOG_ERROR, "Unexpected Data Request in state %d", m_nState);
        SendControlAck(TALU_STATUS_INCORRECT_STATE);
        return;
    }
    if (p.size() != 8) {
        Log(LOG_ERROR, "Unexpected Data Request length: %d", static_cast<int>(p.size()));
        SendControlAck(TALU_STATUS_INVALID_PARAMETER);
        return;
    }
    ByteReader request(p);
    m_nBytesRemaining = request.Be32();
    m_nRequestPosition = request.Be32();
    m_bLastPacket = false;
    Log(LOG_STATUS, "Received Upgrade Data Bytes REQ Num bytes: %d Start offset: %d",
        static_cast<int>(m_nBytesRemaining), static_cast<int>(m_nRequestPosition));
    if (m_nBytesRemaining == 0) m_nBytesRemaining = kUntilEnd;

    // The offset counts from where the previous data ended, in bytes of the image as it is
    // sent, whatever the image's kind.
    const int64_t target = int64_t{m_nImagePosition} + m_nRequestPosition;
    if (target > m_pImage->ByteLength()) {
        Log(LOG_ERROR, "TALU Data Request Start offset: %d is beyond EOF",
            static_cast<int>(m_nRequestPosition));
        SendControlAck(TALU_STATUS_INVALID_PARAMETER);
        return;
    }
    SendControlAck(TALU_STATUS_SUCCESS);
    if (m_nRequestPosition != 0 && !SeekImage(static_cast<uint32_t>(target))) {
        FailImageRead();
        return;
    }
    if (!SendDataPacket()) return;
    Log(LOG_STATUS, "Starting data transfer");
    m_nState = VMU_SENDING_DATA;
}

bool CTALUVMUpgrade::SeekImage(uint32_t target) {
    // A start at the very end needs no seek: nothing more is read from there. An XUV image
    // answers a seek with true even when no word lies at the offset (a damaged copy); its
    // position then stays short of the target, as the engine only ever moves forward.
    m_nImagePosition = target;
    if (target == m_pImage->ByteLength()) return true;
    const auto position = static_cast<int32_t>(target);
    return m_pImage->Seek(position) && m_pImage->Position() == position;
}

void CTALUVMUpgrade::FailImageRead() {
    // A damaged working copy: the bytes the device asked for cannot be had.
    Log(LOG_ERROR, "Image read failed at offset %d", static_cast<int>(m_nImagePosition));
    BeginAbort();
}

bool CTALUVMUpgrade::SendDataPacket() {
    const int64_t length = m_pImage->ByteLength();
    const int64_t left = std::max<int64_t>(length - m_nImagePosition, 0);
    const auto wanted =
        static_cast<size_t>(std::min<int64_t>({m_nBytesRemaining, VMU_MAX_DATA_CHUNK, left}));

    uint8_t payload[1 + VMU_MAX_DATA_CHUNK];
    const size_t read = wanted ? m_pImage->Read(payload + 1, wanted) : 0;
    m_nImagePosition += static_cast<uint32_t>(read);
    const bool atEnd = m_nImagePosition >= length;
    if (read == 0 && !atEnd) {
        FailImageRead();
        return false;
    }
    if (atEnd) {
        m_nBytesRemaining = 0;
        m_bLastPacket = true;
    } else if (m_nBytesRemaining != kUntilEnd) {
        m_nBytesRemaining -= static_cast<uint32_t>(read);
    }
    payload[0] = atEnd ? 1 : 0;
    SendUpgradeMessage(UPGRADE_DATA, std::span(payload, 1 + read));
    return true;
}

void CTALUVMUpgrade::OnControlAck(uint8_t status) {
    if (m_nState == VMU_TRANSFER_COMPLETE) {
        Log(LOG_STATUS, "Transfer complete res ACK'd, disconnect in %dms",
            static_cast<int>(VMU_TIMER_PERIOD_MS));
        ArmTimer(VMU_TIMER_PERIOD_MS);
        return;
    }
    // A data packet refused by the device stops the transfer; nothing is resent.
    if (m_nState != VMU_SENDING_DATA || status != 0) return;

    const double progress = m_pImage->Progress();
    // One line per data packet: built without a printf pass.
    PostLog("Data Transfer progress: " + FormatFixed(progress, 2) + "%", LOG_STATUS);
    PostEvent(EV_UPGRADE_STATUS, UpgradeStatus{STATUS_PROGRESS, static_cast<int32_t>(progress)});
    if (m_nBytesRemaining != 0) {
        SendDataPacket();
    } else if (m_bLastPacket) {
        Log(LOG_STATUS, "Sending Is_Validation_Done request");
        SendUpgradeMessage(UPGRADE_IS_VALIDATION_DONE_REQ);
        m_nState = VMU_VALIDATING;
    } else {
        Log(LOG_STATUS, "Partial data request fulfilled, waiting for next data request.");
        m_nState = VMU_WAITING_FOR_DATA_REQUEST;
    }
}

void CTALUVMUpgrade::OnIsValidationDoneCfm(std::span<const uint8_t> p) {
    if (m_nState != VMU_VALIDATING) {
        Log(LOG_ERROR, "Unexpected Is Validation Done CFM Response in state %d", m_nState);
        SendControlAck(TALU_STATUS_INCORRECT_STATE);
        return;
    }
    if (p.size() != 2) {
        Log(LOG_ERROR, "Unexpected Is Validation Done CFM Response length: %d",
            static_cast<int>(p.size()));
        SendControlAck(TALU_STATUS_INVALID_PARAMETER);
        return;
    }
    const uint32_t backoffMs = ByteReader(p).Be16();
    Log(LOG_STATUS, "TALU Is Validation Done CFM Response Backoff time: %dms",
        static_cast<int>(backoffMs));
    SendControlAck(TALU_STATUS_SUCCESS);
    ArmTimer(backoffMs);
    m_nState = VMU_VALIDATION_BACKOFF;
}

void CTALUVMUpgrade::OnTransferCompleteInd() {
    if (m_nState != VMU_SENDING_DATA && m_nState != VMU_VALIDATING) {
        Log(LOG_STATUS, "Unexpected Transfer Complete IND in state %d", m_nState);
        SendControlAck(TALU_STATUS_INCORRECT_STATE);
        return;
    }
    Log(LOG_STATUS, "Received Upgrade Transfer Complete IND");
    SendControlAck(TALU_STATUS_SUCCESS);
    const uint8_t proceed = 0;
    SendUpgradeMessage(UPGRADE_TRANSFER_COMPLETE_RES, std::span(&proceed, 1));
    Log(LOG_STATUS, "Sending TALU Transfer Complete Res (Continue = TRUE)");
    m_nState = VMU_TRANSFER_COMPLETE;
}

}  // namespace mirelo

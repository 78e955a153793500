// The image transfer: start command, 20-byte confirmed writes, transfer-complete command, and
// the device's answers to them.

#include <utility>

#include "core/EventBus.h"
#include "engine/bootloader/VornikOTA.h"

namespace mirelo {

namespace {

// Connection parameters for the transfer: 7.5 ms interval, no latency, 5 s supervision
// timeout, event lengths left to the host.
constexpr uint16_t kTransferInterval = 6;
constexpr uint16_t kSupervisionTimeout = 500;
constexpr uint16_t kHostDefault = 0xFFFF;

// Write statuses with a meaning of their own.
constexpr uint16_t kImageTooBig = 0x81;
constexpr uint16_t kImageCorrupted = 0x82;
constexpr uint16_t kBatteryLow = 0x83;

// The message kind of the host's confirmation of a value write.
constexpr uint16_t kValueWriteConfirmKind = 45;

void PostStatus(int32_t kind, int32_t value) {
    PostEvent(EV_UPGRADE_STATUS, UpgradeStatus{kind, value});
}

}  // namespace

void CVornikOTA::StartImageTransfer() {
    if (const BleDevice* device = m_ble.SelectedDevice()) {
        m_ble.Host().VornikBleHostUpdateConnectionParams(device->address, kTransferInterval,
                                                         kTransferInterval, 0, kSupervisionTimeout,
                                                         kHostDefault, kHostDefault);
    }
    Enter(Step::StartTransfer);
}

void CVornikOTA::OnStartConfirm(const Answer& answer) {
    if (answer.status != 0) {
        PostOutcome(STATUS_FAILED, 0);
        return;
    }
    Enter(Step::Transferring);
    if (!SendNextChunk()) {
        m_image.Rewind();
        CompleteTransfer();
    }
}

bool CVornikOTA::SendNextChunk() {
    uint8_t chunk[kChunkSize];
    const size_t count = m_image.Read(chunk, kChunkSize);
    // The image yields each 16-bit word most significant byte first; the device takes it
    // least significant byte first. An odd last byte stays in place.
    for (size_t i = 1; i < count; i += 2) std::swap(chunk[i - 1], chunk[i]);
    if (count == 0) return false;
    const uint16_t handle = Handle(OTA_DATA_TRANSFER_CHAR);
    if (handle != 0) m_ble.QueueValueWrite(handle, Bytes(chunk, count));
    return true;
}

void CVornikOTA::OnDataConfirm(const Answer& answer) {
    // After the run's outcome (a transfer status from the device) the transfer stops.
    if (m_outcomePosted) return;
    if (answer.status == 0) {
        const auto percent = static_cast<uint16_t>(static_cast<int32_t>(m_image.Progress()));
        PostStatus(STATUS_PROGRESS, percent);
        if (!SendNextChunk()) CompleteTransfer();
        return;
    }
    if (answer.status == kImageTooBig) {
        PostLog("Update failed because image is too big.", LOG_ERROR);
        PostOutcome(STATUS_ABORTED, 0);
    } else if (answer.status == kBatteryLow) {
        PostLog("Update failed because battery level is low.", LOG_ERROR);
        PostOutcome(STATUS_ABORTED, 0);
    } else {
        PostOutcome(STATUS_CANCELLED, 0);
    }
    m_image.Rewind();
}

void CVornikOTA::CompleteTransfer() {
    Enter(Step::TransferComplete);
    m_image.Rewind();
    // The outcome waits for the device: it may still find the image corrupted or its battery
    // low. It comes with the command's confirmation, a transfer status notification, or the
    // device's restart into the new image.
}

void CVornikOTA::OnCompleteConfirm(const Answer& answer) {
    if (answer.messageKind == kValueWriteConfirmKind) {
        if (answer.status == 0) {
            PostOutcome(STATUS_COMPLETE, 100);
        } else if (answer.status == kImageCorrupted) {
            PostLog("Update failed because image is corrupted.", LOG_ERROR);
            PostOutcome(STATUS_FAILED, 0);
        } else if (answer.status == kBatteryLow) {
            PostLog("Update failed because battery level is low.", LOG_ERROR);
            PostOutcome(STATUS_FAILED, 0);
        }
    }
    m_step = Step::Idle;
}

void CVornikOTA::OnTransferStatus(const Answer& answer) {
    if (answer.value.empty()) return;
    switch (answer.value[0]) {
        case 3:
            PostStatus(STATUS_NONE, 0);
            break;
        case 4:
            // After the complete command this is the device's own word that the image is good.
            // Before it the device cannot have the whole image: success would be a false report.
            if (m_step == Step::TransferComplete) {
                PostOutcome(STATUS_COMPLETE, 100);
                break;
            }
            PostLog(
                "Update failed because the device reported completion before the whole image "
                "was sent.",
                LOG_ERROR);
            PostOutcome(STATUS_FAILED, 0);
            break;
        case 5:
            PostOutcome(STATUS_FAILED, 0);
            break;
        case 6:
            PostOutcome(STATUS_ABORTED, 0);
            break;
        default:
            break;
    }
}

}  // namespace mirelo

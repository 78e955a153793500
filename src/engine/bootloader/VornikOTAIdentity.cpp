// The device's identity values, fetched by numbered request or from its key block, and the
// answer to the bootloader's challenge.

#include <algorithm>
#include <array>

#include "ble/ChallengeKey.h"
#include "ble/KeyText.h"
#include "core/ByteReader.h"
#include "core/ByteWriter.h"
#include "core/EventBus.h"
#include "core/TextFormat.h"
#include "engine/bootloader/VornikOTA.h"

namespace mirelo {

namespace {

constexpr size_t kAddressLength = 6;
constexpr size_t kRootLength = 16;

// The first 16 bytes of a root as its eight words, each least significant byte first, in the
// text form the status log shows.
std::string RootText(std::span<const uint8_t> root) {
    ByteReader reader(root);
    std::array<uint16_t, 8> words{};
    for (uint16_t& word : words) word = reader.Le16();
    return KeyToText(words);
}

}  // namespace

void CVornikOTA::ReadIdentityValues(bool fromKeyBlock) {
    m_fromKeyBlock = fromKeyBlock;
    Enter(Step::ReadAddress);
}

void CVornikOTA::RequestIdentityValue() {
    const StepRow& row = RowOf(m_step);
    if (!m_fromKeyBlock) {
        WriteByte(OTA_KEY_REQUEST_CHAR, row.byte);
        return;
    }
    // A key the database does not know is asked for with whatever id 0 yields: the device's
    // answer then ends the run or leaves it waiting.
    uint16_t id = 0;
    m_keys.KeyIdFromName(row.key, id);
    CsKeyStruct details;
    m_keys.KeyDetailsFromId(id, details);
    WriteKeyBlockRequest(details.offset, static_cast<uint16_t>(details.length * 2));
}

void CVornikOTA::WriteKeyBlockRequest(uint16_t offset, uint16_t bytes) {
    // The offset in words, then the number of bytes wanted.
    Write(OTA_KEY_BLOCK_REQUEST_CHAR, ByteWriter().Le16(offset).Le16(bytes).Bytes());
}

void CVornikOTA::OnIdentityConfirm(const Answer& answer) {
    if (m_fromKeyBlock) {
        OnKeyBlockConfirm(answer);
        return;
    }
    if (m_mode == OTA_MODE_BOOTLOADER) {
        // The bootloader holds the value for a read; only a refused address request ends the
        // run there.
        if (m_step == Step::ReadAddress && answer.status != 0) {
            FailIdentityValue();
        } else {
            Read(OTA_DATA_TRANSFER_CHAR);
        }
        return;
    }
    // In application mode the value follows as a notification.
    if (answer.status != 0) FailIdentityValue();
}

void CVornikOTA::OnKeyBlockConfirm(const Answer& answer) {
    if (answer.status == 0) return;  // the value follows as a notification
    PostLog(RowOf(Step::ReadKeyBlockVersion).failure, LOG_ERROR);
    Disconnect();
}

void CVornikOTA::FailIdentityValue() {
    if (const char* failure = RowOf(m_step).failure) {
        PostLog(failure, LOG_ERROR);
    } else {
        PostEvent(EV_READ_ADDRESS_FAILED);
    }
    Disconnect();
}

void CVornikOTA::OnIdentityRead(const Answer& answer) {
    // Values from the key block arrive as notifications only.
    if (!m_fromKeyBlock) TakeIdentityValue(answer.value, false);
}

void CVornikOTA::OnIdentityNotified(const Answer& answer) { TakeIdentityValue(answer.value, true); }

void CVornikOTA::TakeIdentityValue(Bytes value, bool notified) {
    switch (m_step) {
        case Step::ReadAddress:
            if (value.size() != kAddressLength) {
                PostEvent(EV_READ_ADDRESS_FAILED);
                Disconnect();
                return;
            }
            m_image.SetBdAddr(value.data());
            PostLog("Bluetooth address: " + RawAddressToText(value.data()) + ".", LOG_INFO);
            break;
        case Step::ReadCrystalTrim:
            // A notification carries the trim as a whole 16-bit word.
            if (value.size() < (notified ? 2u : 1u)) return;  // ignored: the run waits
            PostLog(Format("Crystal trim: 0x%x.", value[0]), LOG_STATUS);
            m_image.SetCrystalTrim(value[0]);
            break;
        case Step::ReadIdentityRoot:
            if (value.size() < kRootLength) return;
            m_image.SetIdentityRoot(value.data());
            PostLog("Identity Root: 0x" + RootText(value), LOG_STATUS);
            break;
        case Step::ReadEncryptionRoot:
            if (value.size() < kRootLength) return;
            m_image.SetEncryptionRoot(value.data());
            PostLog("Encryption Root: 0x" + RootText(value), LOG_STATUS);
            break;
        default:
            return;
    }
    Advance();
}

void CVornikOTA::OnKeyBlockVersion(const Answer& answer) {
    if (answer.value.size() != 2) return;  // not the version
    m_keys.SetInterestedVersion(ByteReader(answer.value).Le16());
    Advance();
}

void CVornikOTA::OnChallengeRead(const Answer& answer) {
    if (answer.value.size() != ChallengeKey::Block().size()) {
        // Not a challenge: report it and go on as if none had been asked for.
        PostEvent(EV_CHALLENGE_RESULT, int32_t{0});
        Advance();
        return;
    }
    ChallengeKey::Block response;
    std::copy(answer.value.begin(), answer.value.end(), response.begin());
    ChallengeKey::Shared().Encrypt(response);
    Write(OTA_DATA_TRANSFER_CHAR, response);
}

void CVornikOTA::OnChallengeConfirm(const Answer& answer) {
    if (answer.status == 0) {
        PostLog("Challenge-Response procedure executed succesfully.", LOG_STATUS);
        Advance();
        return;
    }
    PostEvent(EV_CHALLENGE_RESULT, int32_t{0});
    m_step = Step::Idle;
}

}  // namespace mirelo

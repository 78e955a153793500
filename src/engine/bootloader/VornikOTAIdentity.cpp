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

void CVornikOTA::RequestKey(const char* name) {
    // A key the database does not know is asked for with whatever id 0 yields: the device's
    // answer then ends the run or leaves it waiting.
    uint16_t id = 0;
    m_keys.KeyIdFromName(name, id);
    CsKeyStruct details;
    m_keys.KeyDetailsFromId(id, details);
    const auto bytes = static_cast<uint16_t>(details.length * 2);
    Write(OTA_KEY_BLOCK_REQUEST_CHAR, ByteWriter().Le16(details.offset).Le16(bytes).Bytes());
}

void CVornikOTA::OnKeyRequestConfirm(const WriteConfirm& record) {
    if (m_mode == OTA_MODE_BOOTLOADER) {
        // The bootloader holds the value for a read; only a refused address request ends the
        // run there.
        if (m_state == ST_READ_ADDRESS && record.status != 0) {
            FailKeyRequest();
        } else {
            Read(OTA_DATA_TRANSFER_CHAR);
        }
        return;
    }
    // In application mode the value follows as a notification.
    if (record.status != 0) FailKeyRequest();
}

void CVornikOTA::FailKeyRequest() {
    switch (m_state) {
        case ST_READ_ADDRESS:
            PostEvent(EV_READ_ADDRESS_FAILED);
            break;
        case ST_READ_CRYSTAL_TRIM:
            PostLog("Failed to read the device's crystal trim.", LOG_ERROR);
            break;
        case ST_READ_IDENTITY_ROOT:
            PostLog("Failed to read the device's Identity Root.", LOG_ERROR);
            break;
        case ST_READ_ENCRYPTION_ROOT:
            PostLog("Failed to read the device's Encryption Root.", LOG_ERROR);
            break;
        default:
            return;
    }
    Disconnect();
}

bool CVornikOTA::TakeIdentityValue(Bytes value, Delivery delivery) {
    switch (m_state) {
        case ST_READ_ADDRESS:
        case ST_KEY_BLOCK_ADDRESS: {
            if (value.size() != kAddressLength) {
                PostEvent(EV_READ_ADDRESS_FAILED);
                Disconnect();
                return true;
            }
            m_image.SetBdAddr(value.data());
            PostLog("Bluetooth address: " + RawAddressToText(value.data()) + ".", LOG_INFO);
            break;
        }
        case ST_READ_CRYSTAL_TRIM:
        case ST_KEY_BLOCK_CRYSTAL_TRIM: {
            // A notification carries the trim as a whole 16-bit word.
            const size_t least = delivery == Delivery::Read ? 1 : 2;
            if (value.size() < least) return true;  // ignored: the run waits
            PostLog(Format("Crystal trim: 0x%x.", value[0]), LOG_STATUS);
            m_image.SetCrystalTrim(value[0]);
            break;
        }
        case ST_READ_IDENTITY_ROOT:
        case ST_KEY_BLOCK_IDENTITY_ROOT:
            if (value.size() < kRootLength) return true;
            m_image.SetIdentityRoot(value.data());
            PostLog("Identity Root: 0x" + RootText(value), LOG_STATUS);
            break;
        case ST_READ_ENCRYPTION_ROOT:
        case ST_KEY_BLOCK_ENCRYPTION_ROOT:
            if (value.size() < kRootLength) return true;
            m_image.SetEncryptionRoot(value.data());
            PostLog("Encryption Root: 0x" + RootText(value), LOG_STATUS);
            break;
        default:
            return false;
    }
    Advance();
    return true;
}

void CVornikOTA::OnKeyBlockVersion(Bytes value) {
    if (value.size() != 2) return;  // not the version
    m_keys.SetInterestedVersion(ByteReader(value).Le16());
    Advance();
}

void CVornikOTA::OnChallengeRead(Bytes value) {
    if (value.size() != ChallengeKey::Block().size()) {
        // Not a challenge: report it and go on as if none had been asked for.
        PostEvent(EV_CHALLENGE_RESULT, int32_t{0});
        Advance();
        return;
    }
    ChallengeKey::Block answer;
    std::copy(value.begin(), value.end(), answer.begin());
    ChallengeKey::Shared().Encrypt(answer);
    Write(OTA_DATA_TRANSFER_CHAR, answer);
}

void CVornikOTA::OnChallengeConfirm(const WriteConfirm& record) {
    if (record.status == 0) {
        PostLog("Challenge-Response procedure executed succesfully.", LOG_STATUS);
        Advance();
        return;
    }
    PostEvent(EV_CHALLENGE_RESULT, int32_t{0});
    m_state = ST_IDLE;
}

}  // namespace mirelo

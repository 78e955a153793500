/*
 * Maps event codes, log levels and status kinds to the names of their enumerators, for logs and
 * tests. Each function answers "" for a value not in its switch, so callers can tell an unnamed
 * value from a named one. LogLevelName keeps LOG_INFO and LOG_STATUS apart, while LogLevelWord
 * shows both as "Status".
 */
#include "core/OtaNotify.h"

namespace mirelo {

// Takes a 32-bit code, the width of EventRecord::code; values above 0xFFFF always give "".
const char* EventCodeName(uint32_t code) {
    switch (code) {
        case EV_DEVICE_FOUND:
            return "EV_DEVICE_FOUND";
        case EV_SCAN_STARTED:
            return "EV_SCAN_STARTED";
        case EV_CONNECTION_STATE:
            return "EV_CONNECTION_STATE";
        case EV_DEVICE_BONDED:
            return "EV_DEVICE_BONDED";
        case EV_HARDWARE_NOT_READY:
            return "EV_HARDWARE_NOT_READY";
        case EV_ENCRYPTION_FAILED:
            return "EV_ENCRYPTION_FAILED";
        case EV_AES_LIBRARY:
            return "EV_AES_LIBRARY";
        case EV_HARDWARE_READY:
            return "EV_HARDWARE_READY";
        case EV_DEVICE_DEBONDED:
            return "EV_DEVICE_DEBONDED";
        case EV_UPGRADE_STATUS:
            return "EV_UPGRADE_STATUS";
        case EV_SET_OTA_MODE_RESULT:
            return "EV_SET_OTA_MODE_RESULT";
        case EV_SET_APP_POSITION_RESULT:
            return "EV_SET_APP_POSITION_RESULT";
        case EV_APP_POSITION:
            return "EV_APP_POSITION";
        case EV_CHALLENGE_RESULT:
            return "EV_CHALLENGE_RESULT";
        case EV_OTA_VERSION:
            return "EV_OTA_VERSION";
        case EV_READ_ADDRESS_FAILED:
            return "EV_READ_ADDRESS_FAILED";
        // Code 307 has no case, so it falls through to "".
        case EV_APP_POSITION_UNSUPPORTED:
            return "EV_APP_POSITION_UNSUPPORTED";
        case EV_BOOTLOADER_READY:
            return "EV_BOOTLOADER_READY";
        case EV_KEY_MERGE_FAILED:
            return "EV_KEY_MERGE_FAILED";
        case EV_CHECK_DONE:
            return "EV_CHECK_DONE";
        case EV_OTA_MODE:
            return "EV_OTA_MODE";
        // Callers that print the result get an empty string, not a null pointer, for unknown
        // codes.
        default:
            return "";
    }
}

const char* LogLevelName(int32_t level) {
    switch (level) {
        case LOG_INFO:
            return "LOG_INFO";
        case LOG_ERROR:
            return "LOG_ERROR";
        case LOG_WARNING:
            return "LOG_WARNING";
        // Named separately here, unlike the status log word, so logs can tell LOG_STATUS from
        // LOG_INFO.
        case LOG_STATUS:
            return "LOG_STATUS";
        default:
            return "";
    }
}

const char* StatusKindName(int32_t kind) {
    switch (kind) {
        case STATUS_PROGRESS:
            return "STATUS_PROGRESS";
        case STATUS_COMPLETE:
            return "STATUS_COMPLETE";
        case STATUS_FAILED:
            return "STATUS_FAILED";
        // STATUS_NONE is 6, the default kind of UpgradeStatus.
        case STATUS_NONE:
            return "STATUS_NONE";
        case STATUS_CANCELLED:
            return "STATUS_CANCELLED";
        case STATUS_ABORTED:
            return "STATUS_ABORTED";
        // Kinds 3 and 4, and any other unlisted value, give "".
        default:
            return "";
    }
}

}  // namespace mirelo

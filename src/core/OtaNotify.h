#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/BleAddress.h"

// The records of the application event bus: what the BLE side and the engines post to the
// controller, and the names of every event code, log level and status kind.

namespace mirelo {

constexpr uint32_t WM_OTA_NOTIFY = 1034;  // WM_USER + 10

enum NotifyKind : uint32_t { NOTIFY_EVENT = 1, NOTIFY_LOG = 2 };

// Event codes.
enum : uint16_t {
    EV_DEVICE_FOUND = 200,
    EV_SCAN_STARTED = 201,
    EV_CONNECTION_STATE = 202,
    EV_DEVICE_BONDED = 203,
    EV_HARDWARE_NOT_READY = 204,
    EV_ENCRYPTION_FAILED = 205,
    EV_AES_LIBRARY = 206,
    EV_HARDWARE_READY = 207,
    EV_DEVICE_DEBONDED = 208,
    EV_UPGRADE_STATUS = 300,
    EV_SET_OTA_MODE_RESULT = 301,
    EV_SET_APP_POSITION_RESULT = 302,
    EV_APP_POSITION = 303,
    EV_CHALLENGE_RESULT = 304,
    EV_OTA_VERSION = 305,
    EV_READ_ADDRESS_FAILED = 306,
    EV_APP_POSITION_UNSUPPORTED = 308,
    EV_BOOTLOADER_READY = 309,
    EV_KEY_MERGE_FAILED = 310,
    // A check after an update reached its end in the engine: int32 0 when the device answered
    // as its application does, else the status it answered with.
    EV_CHECK_DONE = 311,
    EV_OTA_MODE = 400,
};

// Log levels; any other value is shown as "Unknown".
enum : int32_t { LOG_INFO = 0, LOG_ERROR = 1, LOG_WARNING = 2, LOG_STATUS = 3 };

// Kinds of UpgradeStatus.
enum : int32_t {
    STATUS_PROGRESS = 1,
    STATUS_COMPLETE = 2,
    STATUS_FAILED = 5,
    STATUS_NONE = 6,
    STATUS_CANCELLED = 7,
    STATUS_ABORTED = 8,
};

// OTA mode byte of EV_OTA_MODE.
enum : uint8_t { OTA_MODE_BOOTLOADER = 1, OTA_MODE_APPLICATION = 2 };

struct DeviceEntry {
    std::string name;  // UTF-8, possibly empty
    BleAddress address;
};

struct UpgradeStatus {
    int32_t kind = STATUS_NONE;
    int32_t value = 0;  // percent done for STATUS_PROGRESS
};

// The data of an event record. Records travel by value, so whatever the sender allocated is
// released with the record once the controller has handled it:
// - DeviceEntry: events 200, 203, 208;  BleAddress: the address copy of event 202;
// - UpgradeStatus: event 300;  int32_t: the result numbers of 301, 302, 304;
// - uint8_t: the byte of 303, 305 and the OTA mode of 400 (copied when posted);
// - bool: the found flag of 206.
using EventData =
    std::variant<std::monostate, DeviceEntry, BleAddress, UpgradeStatus, int32_t, uint8_t, bool>;

struct EventRecord {
    uint32_t code = 0;  // a 16-bit event code
    EventData data;
};

struct LogRecord {
    int32_t level = LOG_INFO;
    std::string text;  // without time stamp or level word
};

using NotifyRecord = std::variant<EventRecord, LogRecord>;

// "EV_DEVICE_FOUND" and so on; "" for a code without a name.
const char* EventCodeName(uint32_t code);
// "LOG_INFO" and so on; "" for a level without a name.
const char* LogLevelName(int32_t level);
// "STATUS_PROGRESS" and so on; "" for a kind without a name.
const char* StatusKindName(int32_t kind);

}  // namespace mirelo

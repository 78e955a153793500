#pragma once

#include <cstdint>
#include <string_view>

namespace mirelo::bluez {

// How a GATT operation that bluetoothd answered with an error ends: with an ATT status for the
// tool, or tried again after a short delay (bluetoothd allows one operation per
// characteristic at a time and answers InProgress to a second one).
struct GattFailure {
    bool retry = false;
    uint16_t status = 0;
};

// ATT statuses the errors map to.
inline constexpr uint16_t kAttReadNotPermitted = 0x02;
inline constexpr uint16_t kAttWriteNotPermitted = 0x03;
inline constexpr uint16_t kAttInsufficientAuthentication = 0x05;
inline constexpr uint16_t kAttRequestNotSupported = 0x06;
inline constexpr uint16_t kAttInvalidOffset = 0x07;
inline constexpr uint16_t kAttInsufficientAuthorization = 0x08;
inline constexpr uint16_t kAttInvalidValueLength = 0x0D;
inline constexpr uint16_t kAttUnlikelyError = 0x0E;
inline constexpr uint16_t kAttInsufficientEncryption = 0x0F;

// The D-Bus error `name` with text `message` of a ReadValue, WriteValue (`write`) or
// StartNotify, read back into the ATT status bluetoothd made it from:
// org.bluez.Error.Failed carrying an ATT code ("... ATT error: 0x80") gives that code (an
// insufficient encryption key size counts as insufficient encryption); NotPermitted gives 2
// ("Read not permitted"; 3 for a write), or 15 for "Not paired" (bluetoothd's word for 5, 12
// and 15); NotAuthorized gives 8; NotSupported 6; InvalidArguments 7 ("Invalid offset") or
// 13 ("Invalid Length"); InProgress is tried again; every other error, a timeout among them,
// gives 0x0E (unlikely error).
GattFailure GattFailureOf(std::string_view name, std::string_view message, bool write = false);

// BondingResult statuses of a failed Pair.
inline constexpr uint16_t kBondCancelled = 0x01;
inline constexpr uint16_t kBondWrongPasskey = 0x04;
inline constexpr uint16_t kBondDeclined = 0x08;

// The BondingResult status of a Pair that failed with `name`: 0 when the device is already
// paired (org.bluez.Error.AlreadyExists).
uint16_t BondStatusOf(std::string_view name);

}  // namespace mirelo::bluez

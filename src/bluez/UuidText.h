#pragma once

#include <optional>
#include <string_view>

#include "ble/BleUuid.h"

namespace mirelo::bluez {

// Reads a UUID in bluetoothd's text form ("0000180f-0000-1000-8000-00805f9b34fb", either case).
// A UUID of the Bluetooth base range with a 16-bit value becomes a 16-bit UUID, as the host's
// discovery records carry it; every other one stays 128-bit. Nothing for any other text.
std::optional<BleUuid> ParseUuidText(std::string_view text);

}  // namespace mirelo::bluez

#pragma once

#include <string_view>

#include "core/BleAddress.h"

namespace mirelo::sim {

// Reads the text form "00:02:5b:00:a5:a5" (six hex pairs, most significant byte first, either
// case) into `address` with type 0; false when the text has any other form.
bool ParseAddressText(std::string_view text, BleAddress& address);

}  // namespace mirelo::sim

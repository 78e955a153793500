#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mirelo::bluez {

// bluetoothd names GATT objects after their attribute handles: ".../serviceXXXX" (the service's
// start handle), ".../charXXXX" (the characteristic's declaration handle) and ".../descXXXX"
// (the descriptor's handle), XXXX being four hex digits. Answers the handle in the last element
// of `path` when it is `prefix` followed by exactly four hex digits, and not 0; nothing
// otherwise.
std::optional<uint16_t> HandleOfPath(std::string_view path, std::string_view prefix);

// The parent of `path` ("/a/b/c" -> "/a/b"); empty for "/" or a path without a '/'.
std::string_view ParentOfPath(std::string_view path);

}  // namespace mirelo::bluez

#include "bluez/GattPath.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace mirelo::bluez {

namespace {
constexpr size_t kHexDigits = 4;
}  // namespace

std::optional<uint16_t> HandleOfPath(std::string_view path, std::string_view prefix) {
    const size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.size() != prefix.size() + kHexDigits || last.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    const std::string_view digits = last.substr(prefix.size());
    // from_chars alone would take a sign or stop early; every character must be a hex digit.
    if (!std::all_of(digits.begin(), digits.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        return std::nullopt;
    }
    uint16_t handle = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), handle, 16);
    // Handle 0 is reserved in ATT: no attribute has it.
    if (handle == 0) return std::nullopt;
    return handle;
}

std::string_view ParentOfPath(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return {};
    return path.substr(0, slash);
}

}  // namespace mirelo::bluez

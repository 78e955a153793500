/*
 * Reads bluetoothd's D-Bus error replies back into the ATT or bonding statuses the tool expects.
 * GattFailureOf matches the part of the name after org.bluez.Error. and, for Failed, NotPermitted
 * and InvalidArguments, also searches the message text with two local helpers. Anything it does
 * not recognise becomes unlikely error.
 */
#include "bluez/BluezErrors.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace mirelo::bluez {

namespace {

constexpr std::string_view kErrorPrefix = "org.bluez.Error.";
constexpr uint16_t kAttInsufficientKeySize = 0x0C;

// The ATT code a Failed error's text carries as "0x" and two hex digits; nothing without one.
std::optional<uint16_t> AttCodeIn(std::string_view message) {
    const size_t at = message.rfind("0x");
    // The last "0x" is used, and two characters must follow it; "ATT error: 0x8" has only one, so
    // it gives nothing.
    if (at == std::string_view::npos || at + 4 > message.size()) return std::nullopt;
    const std::string digits(message.substr(at + 2, 2));
    if (!std::isxdigit(static_cast<unsigned char>(digits[0])) ||
        !std::isxdigit(static_cast<unsigned char>(digits[1]))) {
        return std::nullopt;
    }
    if (at + 4 < message.size() && std::isxdigit(static_cast<unsigned char>(message[at + 4]))) {
        return std::nullopt;  // more than one byte: not an ATT code
    }
    return static_cast<uint16_t>(std::stoi(digits, nullptr, 16));
}

bool Mentions(std::string_view message, std::string_view word) {
    // Lower-cases a copy so that "Not paired" matches "pair"; `word` must already be lower-case.
    std::string lower(message);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(word) != std::string::npos;
}

}  // namespace

GattFailure GattFailureOf(std::string_view name, std::string_view message, bool write) {
    // Errors outside bluetoothd's namespace, such as a D-Bus timeout, become unlikely error and
    // are not retried.
    if (name.substr(0, kErrorPrefix.size()) != kErrorPrefix) return {false, kAttUnlikelyError};
    const std::string_view error = name.substr(kErrorPrefix.size());
    if (error == "InProgress") return {true, 0};
    if (error == "Failed") {
        const auto code = AttCodeIn(message);
        // Code 0 would read as success, so it is reported as unlikely error. 0x0C becomes 0x0F,
        // and other codes such as 0x80 pass through unchanged.
        if (!code || *code == 0) return {false, kAttUnlikelyError};
        return {false, *code == kAttInsufficientKeySize ? kAttInsufficientEncryption : *code};
    }
    if (error == "NotPermitted") {
        // "Not paired" stands for insufficient authentication, encryption or key size, after
        // bluetoothd's own attempt to raise the link's security.
        if (Mentions(message, "encrypt") || Mentions(message, "pair")) {
            return {false, kAttInsufficientEncryption};
        }
        return {false, write ? kAttWriteNotPermitted : kAttReadNotPermitted};
    }
    if (error == "NotAuthorized") return {false, kAttInsufficientAuthorization};
    if (error == "NotSupported") return {false, kAttRequestNotSupported};
    // InvalidArguments text that names neither offset nor length falls through to unlikely error.
    if (error == "InvalidArguments") {
        if (Mentions(message, "offset")) return {false, kAttInvalidOffset};
        if (Mentions(message, "length")) return {false, kAttInvalidValueLength};
    }
    return {false, kAttUnlikelyError};
}

uint16_t BondStatusOf(std::string_view name) {
    // Exact whole-name comparisons. Any Pair error not listed here counts as declined.
    if (name == "org.bluez.Error.AlreadyExists") return 0;
    if (name == "org.bluez.Error.AuthenticationCanceled") return kBondCancelled;
    if (name == "org.bluez.Error.AuthenticationFailed") return kBondWrongPasskey;
    return kBondDeclined;
}

}  // namespace mirelo::bluez

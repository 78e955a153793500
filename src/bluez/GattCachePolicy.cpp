/*
 * Reads bluetoothd's GATT cache setting out of main.conf text. ParseGattCachePolicy walks the text
 * line by line, tracks whether it is inside the [GATT] group, and keeps the last Cache value it
 * meets. ReadGattCachePolicy loads a whole file into a string for the parser, and GattCacheText
 * turns a policy back into its key-file spelling.
 */
#include "bluez/GattCachePolicy.h"

#include <fstream>
#include <sstream>

namespace mirelo::bluez {

namespace {

// Strips spaces, tabs and carriage returns from both ends, e.g. " \tyes\r" gives "yes"; an
// all-blank line gives an empty view.
std::string_view Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

GattCache ParseGattCachePolicy(std::string_view mainConfText) {
    // A key file as GLib reads it: [Group] lines, Key=Value lines, '#' comment lines. A key
    // given twice takes its last value.
    GattCache cache = GattCache::Always;
    bool inGatt = false;
    while (!mainConfText.empty()) {
        const auto end = mainConfText.find('\n');
        const std::string_view line = Trimmed(mainConfText.substr(0, end));
        // A last line without a newline still counts: npos empties the rest, which ends the loop.
        mainConfText =
            end == std::string_view::npos ? std::string_view{} : mainConfText.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other group header ends the [GATT] section, so a Cache key under another group
            // is ignored.
            inGatt = line == "[GATT]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inGatt || equals == std::string_view::npos) continue;
        // Spaces around the key are allowed, so "Cache = no" matches.
        if (Trimmed(line.substr(0, equals)) != "Cache") continue;
        const std::string_view value = Trimmed(line.substr(equals + 1));
        if (value == "yes") {
            cache = GattCache::Yes;
        } else if (value == "no") {
            cache = GattCache::No;
        } else {
            cache = GattCache::Always;  // bluetoothd takes any other value for its default
        }
    }
    return cache;
}

GattCache ReadGattCachePolicy(const std::filesystem::path& path) {
    std::ifstream file(path);
    // A file that cannot be opened counts as one without the key.
    if (!file) return GattCache::Always;
    std::ostringstream text;
    text << file.rdbuf();
    return ParseGattCachePolicy(text.str());
}

std::string GattCacheText(GattCache cache) {
    switch (cache) {
        case GattCache::Yes:
            return "yes";
        case GattCache::No:
            return "no";
        case GattCache::Always:
            break;
    }
    return "always";
}

}  // namespace mirelo::bluez

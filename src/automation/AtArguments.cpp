/*
 * Turns a received command's text into a typed argument in two steps. SplitAtArguments cuts the
 * text at its first "=" and breaks the rest at commas. ParseAtArgument then picks and trims fields
 * as the command's argument kind says.
 */
#include "automation/AtArguments.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace mirelo {

namespace {

constexpr size_t kMaxFields = 10;
constexpr size_t kShortTextLength = 19;
constexpr size_t kPathLength = 511;

// Optional leading white space and sign, then the digits up to the first non-digit; 0 when
// there are none. Numbers beyond the int range are held at its ends.
int DecimalNumber(const std::string& text) {
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

std::vector<std::string> SplitAtArguments(std::string& received) {
    const size_t equals = received.find('=');
    if (equals == std::string::npos) return {};
    const size_t end = received.find('=', equals + 1);
    // Without a second "=", end is npos and substr takes everything to the end of the text.
    const std::string argument = received.substr(equals + 1, end - (equals + 1));
    received.resize(equals);

    std::vector<std::string> fields;
    size_t start = 0;
    while (start <= argument.size() && fields.size() < kMaxFields) {
        // Past the last comma the search yields npos, which is held at the size, so the last field
        // ends the loop: "a,,b" gives a and b.
        const size_t comma = std::min(argument.find(',', start), argument.size());
        if (comma > start) fields.push_back(argument.substr(start, comma - start));
        start = comma + 1;
    }
    return fields;
}

std::optional<AtArgument> ParseAtArgument(AtArgumentKind kind,
                                          const std::vector<std::string>& fields) {
    if (kind == AtArgumentKind::None) return AtArgument{};
    if (fields.empty()) return std::nullopt;
    const std::string& first = fields.front();
    if (kind == AtArgumentKind::Number) return AtArgument{{}, DecimalNumber(first)};
    if (kind == AtArgumentKind::ShortText) return AtArgument{first.substr(0, kShortTextLength), 0};
    // Folder and Image both reach here, but only Image takes a number, and only when a second
    // field exists.
    const bool withNumber = kind == AtArgumentKind::Image && fields.size() > 1;
    return AtArgument{first.substr(0, kPathLength), withNumber ? DecimalNumber(fields[1]) : 0};
}

}  // namespace mirelo

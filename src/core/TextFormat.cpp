#include "core/TextFormat.h"

#include <charconv>
#include <cstdio>

namespace mirelo {

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    return text;
}

std::string FormatV(const char* format, va_list args) {
    // Most texts are short log lines: one pass into a buffer on the stack, a second one only
    // for a text longer than it.
    char buffer[256];
    va_list retry;
    va_copy(retry, args);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (length <= 0) {
        va_end(retry);
        return {};
    }
    if (static_cast<size_t>(length) < sizeof buffer) {
        va_end(retry);
        return std::string(buffer, static_cast<size_t>(length));
    }
    std::string text(static_cast<size_t>(length), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, retry);
    va_end(retry);
    return text;
}

std::string FormatFixed(double value, int precision) {
    // to_chars with a precision rounds as printf does; a value too long for the buffer (over
    // about 10^60) goes through printf.
    char buffer[64];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    if (error != std::errc{}) return Format("%.*f", precision, value);
    return std::string(buffer, end);
}

}  // namespace mirelo

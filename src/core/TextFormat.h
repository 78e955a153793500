#pragma once

#include <cstdarg>
#include <string>

namespace mirelo {

// printf-style formatting into a string as long as the text needs, so nothing is cut.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// What printf's "%.<precision>f" writes for `value`, without a pass through printf.
std::string FormatFixed(double value, int precision);

}  // namespace mirelo

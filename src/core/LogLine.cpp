/*
 * Builds status log lines from a local time, a level and a text; the level word comes from
 * LogLevelWord and each time field is printed as two digits, as printf would.
 */
#include "core/LogLine.h"

#include <cstring>

#include "core/OtaNotify.h"

namespace mirelo {

const char* LogLevelWord(int32_t level) {
    switch (level) {
        // Info and status share one word.
        case LOG_INFO:
        case LOG_STATUS:
            return "Status";
        case LOG_ERROR:
            return "Error";
        case LOG_WARNING:
            return "Warning";
        default:
            return "Unknown";
    }
}

namespace {

// What "%02d" makes of `value`.
void AppendTwoDigits(std::string& out, int value) {
    // Outside 0 to 99, %02d prints all digits, so -5 gives "-5" and 123 gives "123".
    if (value < 0 || value > 99) {
        out += std::to_string(value);
        return;
    }
    out += static_cast<char>('0' + value / 10);
    out += static_cast<char>('0' + value % 10);
}

}  // namespace

std::string FormatLogLine(const LocalTime& time, int32_t level, const std::string& text) {
    // Built in place: the VM upgrade writes one line per data packet.
    const char* word = LogLevelWord(level);
    std::string line;
    // Reserves about what the finished line needs: eight time characters and a space, the word, ":
    // " and the text.
    line.reserve(10 + std::strlen(word) + 2 + text.size());
    AppendTwoDigits(line, time.hour);
    line += ':';
    AppendTwoDigits(line, time.minute);
    line += ':';
    AppendTwoDigits(line, time.second);
    line += ' ';
    line += word;
    line += ": ";
    line += text;
    return line;
}

}  // namespace mirelo

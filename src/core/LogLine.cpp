#include "core/LogLine.h"

#include "core/OtaNotify.h"
#include "core/TextFormat.h"

namespace mirelo {

const char* LogLevelWord(int32_t level) {
    switch (level) {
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

std::string FormatLogLine(const LocalTime& time, int32_t level, const std::string& text) {
    return Format("%02d:%02d:%02d", time.hour, time.minute, time.second) + " " +
           LogLevelWord(level) + ": " + text;
}

}  // namespace mirelo

#pragma once

#include <cstdint>
#include <string>

#include "core/WallClock.h"

namespace mirelo {

// "Status" for LOG_INFO and LOG_STATUS, "Error", "Warning", otherwise "Unknown".
const char* LogLevelWord(int32_t level);

// One status log line without its line break: "%02d:%02d:%02d <word>: <text>".
std::string FormatLogLine(const LocalTime& time, int32_t level, const std::string& text);

}  // namespace mirelo

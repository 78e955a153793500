#include "platform/SystemWallClock.h"

#include <chrono>
#include <ctime>

namespace mirelo {

LocalTime SystemWallClock::Now() const {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    // Every status log line asks for the time: the calendar fields are worked out once per
    // second and thread.
    thread_local std::time_t cachedSeconds = -1;
    thread_local std::tm cached{};
    if (seconds != cachedSeconds) {
        ::localtime_r(&seconds, &cached);
        cachedSeconds = seconds;
    }
    const std::tm& local = cached;
    return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,           local.tm_hour,
                     local.tm_min,         local.tm_sec,     static_cast<int>(millis)};
}

}  // namespace mirelo

/*
 * Supplies the tool with small facts about its system: a UTC timestamp with milliseconds, the host
 * name, whether an environment variable holds any text, and the width of the terminal on stderr.
 */
#include "tool/ToolEnvironment.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/TextFormat.h"

namespace mirelo {

std::string UtcNow() {
    const auto now = std::chrono::system_clock::now();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Seconds and the millisecond fraction both come from one count, so they always agree; 5123 ms
    // gives second 5 and fraction 123.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    return Format("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
}

std::string HostName() {
    char name[256] = {};
    // One byte is kept back so that the zeroed last byte still ends the string when a long name is
    // cut short.
    if (::gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

bool IsSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value && *value;
}

size_t TerminalColumns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

}  // namespace mirelo

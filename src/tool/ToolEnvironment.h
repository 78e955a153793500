#pragma once

#include <cstddef>
#include <string>

namespace mirelo {

// The current time in UTC, ISO 8601 with milliseconds, as the record and JSON lines write it.
std::string UtcNow();
// The computer's name, which the record keeps as the station; empty when it has none.
std::string HostName();
// Whether the environment variable is set to something.
bool IsSet(const char* variable);
// The width of the terminal on stderr; 80 when it tells none.
size_t TerminalColumns();

}  // namespace mirelo

#pragma once

#include <optional>
#include <string>

namespace mirelo {

// Results of the AT command handlers.
enum AtResult : int {
    AT_RESULT_OK = 1,
    AT_RESULT_NO_REPLY = 2,
    AT_RESULT_NOT_FOUND = 3,
    AT_RESULT_LOG_FOLDER_FAILED = 6,
    AT_RESULT_DEBONDED_ALREADY = 7,
    AT_RESULT_WRONG_COMMAND = 8,
    AT_RESULT_FAILED = 255,
};

// The reply line (without line end) for `result` of the command `received`; nothing for
// AT_RESULT_NO_REPLY. A result without a reply of its own gets "UNHANDLED: <received>".
std::optional<std::string> AtReplyFor(int result, const std::string& received);

}  // namespace mirelo

/*
 * Maps a handler result to the reply line; the error replies echo the command word that
 * DispatchAtCommand left in `received`.
 */
#include "automation/AtResult.h"

namespace mirelo {

std::optional<std::string> AtReplyFor(int result, const std::string& received) {
    switch (result) {
        case AT_RESULT_OK:
            return "OK";
        case AT_RESULT_NO_REPLY:
            return std::nullopt;
        case AT_RESULT_NOT_FOUND:
            return "*UNABLE_TO_LOCATE_DEVICE";
        case AT_RESULT_DEBONDED_ALREADY:
            return "OK_DEBONDED_ALREADY";
        case AT_RESULT_WRONG_COMMAND:
            return "*WRONG_AT_CMD: " + received;
        case AT_RESULT_FAILED:
            return "*FAILED: " + received;
        default:
            // AT_RESULT_LOG_FOLDER_FAILED has no case here, so it answers "UNHANDLED:
            // AT+LOG_FOLDER".
            return "UNHANDLED: " + received;
    }
}

}  // namespace mirelo

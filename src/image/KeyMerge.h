#pragma once

#include <optional>
#include <string>

#include "image/ImageFile.h"

namespace mirelo {

// The identity value texts merged into an EEPROM image, in the forms the image holder keeps.
struct KeyTexts {
    std::optional<std::string> address;         // 12 lowercase hex digits, most significant first
    std::optional<std::string> crystalTrim;     // 4 hex digits
    std::optional<std::string> identityRoot;    // 32 hex digits, word 0 first
    std::optional<std::string> encryptionRoot;  // 32 hex digits, word 0 first
};

// Writes a device's identity values over an EEPROM image's key section in place and
// recomputes both checksums. Only the last four characters before the line end of the lines
// it patches change; everything is checked before the first byte is written.
class KeyMerge {
public:
    enum class Result {
        Merged,        // values and checksums written
        NoKeySection,  // N is 0 or data line 1 has no space: nothing written
        NoAddress,     // no address given: nothing written
        Refused,       // the image lacks the layout, a patched line does not end in its value
                       // (or holds the last address), or a text is malformed: nothing written
    };

    static Result Merge(ImageFile& file, const KeyTexts& texts, std::string* why = nullptr);
};

}  // namespace mirelo

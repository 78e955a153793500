#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mirelo {

// How a command's argument is read from its fields.
enum class AtArgumentKind {
    None,       // no argument
    Number,     // the first field as a decimal integer
    ShortText,  // the first field, cut to 19 characters
    Image,      // the first field cut to 511 characters, and the second field as a number
    Folder,     // the first field cut to 511 characters
};

// A parsed argument: `text` for the text kinds, `number` for Number and Image.
struct AtArgument {
    std::string text;
    int number = 0;
};

// The argument fields of a received command: the text after the first "=" up to the next
// "=" or the end, cut at commas, empty fields skipped, at most 10 fields. `received` is ended
// at its first "=", so that a reply echoing it shows the command word only.
std::vector<std::string> SplitAtArguments(std::string& received);

// The argument of `kind` from `fields`; nothing when the kind needs a first field and there
// is none.
std::optional<AtArgument> ParseAtArgument(AtArgumentKind kind,
                                          const std::vector<std::string>& fields);

}  // namespace mirelo

#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mirelo {

// The word of `candidates` nearest to a mistyped `word` (fewest single-character edits), when
// it is near enough to be what was meant: at most a third of the word's length.
std::optional<std::string> NearestWord(const std::string& word,
                                       const std::vector<std::string>& candidates);

}  // namespace mirelo

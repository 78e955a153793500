/*
 * Suggests a word for a mistyped one by finding the candidate with the smallest edit distance,
 * provided that distance is small for the word's length.
 */
#include "app/NearestWord.h"

#include <algorithm>

namespace mirelo {

namespace {

// Levenshtein distance held in one row: `diagonal` keeps the previous row's value at j-1 before it
// is overwritten.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::optional<std::string> NearestWord(const std::string& word,
                                       const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    // A candidate must come strictly under max(len/3, 1) + 1: a 7-letter word allows 2 edits, and
    // any word of up to 5 letters allows 1.
    size_t bestDistance = std::max<size_t>(word.size() / 3, 1) + 1;
    for (const auto& candidate : candidates) {
        const size_t distance = EditDistance(word, candidate);
        // The strict comparison keeps the first of several equally near candidates.
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace mirelo

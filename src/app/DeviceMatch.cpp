/*
 * Matches the command line's device text against the list rows. A row matches when its name equals
 * the text exactly or its address equals the text in any letter case. A later row whose address,
 * ignoring case, repeats one already kept is dropped.
 */
#include "app/DeviceMatch.h"

#include <algorithm>
#include <cctype>

namespace mirelo {

namespace {

bool SameLetters(const std::string& a, const std::string& b) {
    // Comparing the sizes first keeps std::equal within b. The unsigned char cast avoids passing a
    // negative char to tolower.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::vector<size_t> DeviceMatch::Rows(const std::vector<DeviceRow>& rows, const std::string& text) {
    std::vector<size_t> matches;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].name != text && !SameLetters(rows[i].address, text)) continue;
        // For example, rows with "AA:BB" and "aa:bb" both match, and only the first is kept.
        const bool known = std::any_of(matches.begin(), matches.end(), [&](size_t m) {
            return SameLetters(rows[m].address, rows[i].address);
        });
        if (!known) matches.push_back(i);
    }
    return matches;
}

std::string DeviceMatch::Describe(const DeviceRow& row) {
    return row.name.empty() ? row.address : row.name + " (" + row.address + ")";
}

}  // namespace mirelo

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirelo {

// The text of the status log box: lines ending in '\n', a character limit that insertions
// never pass, and a line count kept up to date so that the drain can decide on trimming
// without scanning the text.
class CLogBox {
public:
    const std::string& Text() const { return m_text; }
    size_t Length() const { return m_text.size(); }
    // Lines as a multi-line edit box counts them: the line breaks plus the line after the last.
    size_t LineCount() const { return m_breaks + 1; }

    size_t Limit() const { return m_limit; }
    void SetLimit(size_t limit) { m_limit = limit; }

    // Appends `text`, cut where it would pass the limit; answers what was appended.
    std::string_view Append(std::string_view text);
    // Deletes the text before line `count` (all of it when there are fewer lines); answers the
    // number of characters deleted.
    size_t DeleteFirstLines(size_t count);
    void Clear();

private:
    std::string m_text;
    size_t m_breaks = 0;
    size_t m_limit = 30000;  // what a fresh edit box holds until it is given a limit
};

}  // namespace mirelo

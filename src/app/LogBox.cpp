/*
 * Keeps the log text within its limit and keeps the count of '\n' in step with every append, trim
 * and clear, so that LineCount needs no scan.
 */
#include "app/LogBox.h"

#include <algorithm>
#include <cstring>

namespace mirelo {

namespace {

// Backs `length` off to the start of a UTF-8 sequence, so that a cut never splits a character.
size_t Utf8Boundary(std::string_view text, size_t length) {
    // A UTF-8 continuation byte has 10 as its top two bits; the loop stops at 0 or at the end of
    // the text.
    while (length > 0 && length < text.size() &&
           (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
        --length;
    }
    return length;
}

}  // namespace

std::string_view CLogBox::Append(std::string_view text) {
    // Example: with a limit of 10 and 8 characters held, the room is 2; appending "aé" (é is two
    // bytes) cuts inside é, backs off to 1 and appends "a" alone.
    const size_t room = m_limit > m_text.size() ? m_limit - m_text.size() : 0;
    if (text.size() > room) text = text.substr(0, Utf8Boundary(text, room));
    m_text.append(text);
    m_breaks += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    // The view points into m_text and holds only until the text next changes.
    return std::string_view(m_text).substr(m_text.size() - text.size());
}

size_t CLogBox::DeleteFirstLines(size_t count) {
    size_t end = 0;
    size_t deleted = 0;
    for (; deleted < count; ++deleted) {
        const void* found = std::memchr(m_text.data() + end, '\n', m_text.size() - end);
        if (!found) break;
        end = static_cast<size_t>(static_cast<const char*>(found) - m_text.data()) + 1;
    }
    // With fewer line breaks than `count`, the whole text goes, including a last line with no
    // '\n', and so does every counted break.
    if (deleted < count) {
        end = m_text.size();
        deleted = m_breaks;
    }
    m_text.erase(0, end);
    m_breaks -= deleted;
    // The count of characters deleted, not of lines.
    return end;
}

void CLogBox::Clear() {
    m_text.clear();
    m_breaks = 0;
}

}  // namespace mirelo

/*
 * Gathers written characters into a line and hands each line to the callback at its line feed;
 * Flush hands on what is left.
 */
#include "batch/LineCallbackBuffer.h"

namespace mirelo {

void LineCallbackBuffer::Flush() {
    if (m_line.empty()) return;
    const std::string line = std::move(m_line);
    m_line.clear();
    m_onLine(line);
}

LineCallbackBuffer::int_type LineCallbackBuffer::overflow(int_type c) {
    // End of file is answered with not_eof so the stream stays good; a single character goes the
    // same way as a block.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
}

std::streamsize LineCallbackBuffer::xsputn(const char* text, std::streamsize count) {
    for (std::streamsize i = 0; i < count; ++i) {
        if (text[i] != '\n') {
            m_line += text[i];
            continue;
        }
        const std::string line = std::move(m_line);
        m_line.clear();
        m_onLine(line);
    }
    return count;
}

}  // namespace mirelo

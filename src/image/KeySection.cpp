#include "image/KeySection.h"

#include <cstring>

#include "core/HexText.h"
#include "image/KeyChecksum.h"

namespace mirelo {

namespace {
constexpr size_t kLineLimit = 100;  // 99 characters and a terminator, as the image is read
constexpr size_t kBlock = 65536;

size_t FirstLineEnd(std::string_view text) {
    const size_t end = text.find_first_of("\r\n");
    return end == std::string_view::npos ? text.size() : end;
}
}  // namespace

KeySection::KeySection(const ImageFile& file) {
    // The file is read in blocks until the limit of data lines or its end; a line is indexed
    // once it lies whole in what was read, so a block boundary never splits one.
    int64_t read = 0;
    size_t start = 0;
    for (;;) {
        const std::string block = file.ReadAt(read, kBlock);
        read += static_cast<int64_t>(block.size());
        m_content += block;
        // A block that comes back empty, or reaching the file's length, means nothing more will
        // arrive, so an unfinished last line may be indexed as it is.
        const bool end = block.empty() || read >= file.Length();
        start = IndexLines(start, end);
        if (end || m_dataLines.size() >= kDataLineLimit) break;
    }
    // Bytes after the last indexed piece are dropped, so Content ends on a piece boundary and its
    // size marks where the kept lines end.
    m_content.resize(start);
}

size_t KeySection::IndexLines(size_t start, bool atEnd) {
    while (start < m_content.size() && m_dataLines.size() < kDataLineLimit) {
        // A piece holds at most 99 characters; a line feed inside that room ends the piece just
        // after the feed.
        const size_t room = std::min(kLineLimit - 1, m_content.size() - start);
        const void* feed = std::memchr(m_content.data() + start, '\n', room);
        // With no feed and fewer than 99 characters left, the line may go on in the next block, so
        // indexing waits unless the file has ended.
        if (!feed && room < kLineLimit - 1 && !atEnd) break;
        const size_t length =
            feed
                ? static_cast<size_t>(static_cast<const char*>(feed) - m_content.data()) - start + 1
                : room;
        // A '/' anywhere in the piece, its line end included, makes it a comment. A record
        // followed by a trailing note with a slash is therefore no data line.
        const bool comment = std::memchr(m_content.data() + start, '/', length) != nullptr;
        if (!comment) m_dataLines.push_back(m_lines.size());
        m_lines.push_back(Line{start, length, comment});
        start += length;
    }
    return start;
}

std::string_view KeySection::Text(size_t line) const {
    return std::string_view(m_content).substr(m_lines[line].start, m_lines[line].length);
}

uint16_t KeySection::LineValue(size_t line) const {
    const std::string_view text = Text(line);
    const size_t end = FirstLineEnd(text);
    // A line with fewer than four characters before its ending is read from its start.
    const size_t begin = end >= 4 ? end - 4 : 0;
    return static_cast<uint16_t>(LeadingHexValue(text.substr(begin, end - begin), 4));
}

std::optional<uint16_t> KeySection::ValueAfterLastSpace(size_t line) const {
    const std::string_view text = Text(line);
    const size_t space = text.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    return static_cast<uint16_t>(LeadingHexValue(text.substr(space + 1), 4));
}

std::optional<unsigned> KeySection::KeyBlockCount() const {
    if (m_dataLines.size() < 2) return std::nullopt;
    const auto value = ValueAfterLastSpace(m_dataLines[1]);
    if (!value) return std::nullopt;
    // N is the upper byte: a value of 0x0230 gives N = 2.
    return static_cast<unsigned>(*value >> 8);
}

std::optional<KeySection::Layout> KeySection::Locate(std::string* why) const {
    auto refuse = [why](const char* reason) {
        if (why) *why = reason;
        return std::optional<Layout>();
    };
    const auto n = KeyBlockCount();
    if (!n || *n == 0) return refuse("the image has no key section");
    if (m_dataLines.size() < 6) return refuse("the header is shorter than six lines");
    const auto lengthWord = ValueAfterLastSpace(m_dataLines[5]);
    if (!lengthWord) return refuse("header line 5 has no value");

    Layout layout;
    layout.n = *n;
    // L is the lower byte halved. For example, a value of 0x1260 gives L = 0x60 >> 1 = 48.
    layout.l = (*lengthWord & 0xFFu) >> 1;
    const size_t keyStart = layout.n * 4 + 3;
    if (m_dataLines.size() < keyStart + layout.l) {
        return refuse("the image ends inside its key section");
    }
    // The fields go into runs of physical lines that start at data lines N*4+4 and N*4+33.
    if (m_dataLines.size() <= keyStart + 30 || m_dataLines[keyStart + 30] + 16 > m_lines.size() ||
        m_dataLines[5] + 1 >= m_lines.size()) {
        return refuse("the image is too short for its identity values");
    }
    // The three address words and the trim take the four physical pieces from data line N*4+4 on,
    // so a comment piece among them is patched too, or refused by FieldOffset.
    const size_t addressStart = m_dataLines[keyStart + 1];
    const size_t rootStart = m_dataLines[keyStart + 30];
    layout.headerChecksumLine = m_dataLines[0];
    layout.keyChecksumLine = m_dataLines[5] + 1;
    for (size_t i = 0; i < 3; ++i) layout.addressLines[i] = addressStart + i;
    layout.trimLine = addressStart + 3;
    for (size_t i = 0; i < 8; ++i) {
        layout.identityRootLines[i] = rootStart + i;
        layout.encryptionRootLines[i] = rootStart + 8 + i;
    }
    for (size_t d = 1; d < keyStart; ++d) layout.headerLines.push_back(m_dataLines[d]);
    for (size_t d = keyStart; d < keyStart + layout.l; ++d)
        layout.keyLines.push_back(m_dataLines[d]);
    return layout;
}

uint16_t KeySection::HeaderChecksum(const Layout& layout) const {
    KeyChecksum crc;
    // Each line's value enters as two bytes, the low byte first, through AddWord.
    for (size_t line : layout.headerLines) crc.AddWord(LineValue(line));
    return crc.Value();
}

uint16_t KeySection::KeySectionChecksum(const Layout& layout) const {
    KeyChecksum crc;
    for (size_t line : layout.keyLines) crc.AddWord(LineValue(line));
    return crc.Value();
}

std::optional<size_t> KeySection::FieldOffset(size_t line) const {
    if (line >= m_lines.size()) return std::nullopt;
    const Line& l = m_lines[line];
    const size_t end = l.start + FirstLineEnd(std::string_view(m_content).substr(l.start));
    // The piece must contain its own line end (the first piece of an overlong line has none) and
    // at least four characters before it.
    if (end > l.start + l.length || end - l.start < 4) return std::nullopt;
    const size_t offset = end - 4;
    if (l.comment) {
        const std::string_view text = Text(line);
        bool slashKept = false;
        for (size_t i = 0; i < text.size(); ++i) {
            // A comment piece may be patched only when some '/' lies outside the four characters
            // replaced, so the piece stays a comment afterwards.
            if (text[i] == '/' && (l.start + i < offset || l.start + i >= end)) slashKept = true;
        }
        if (!slashKept) return std::nullopt;
    }
    return offset;
}

void KeySection::Patch(size_t offset, std::string_view fourCharacters) {
    // Callers pass four characters; a shorter text would shorten m_content and move the start of
    // every later piece.
    m_content.replace(offset, 4, fourCharacters.substr(0, 4));
}

}  // namespace mirelo

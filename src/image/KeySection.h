#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/ImageFile.h"

namespace mirelo {

// The key section of an EEPROM image, seen as the merge sees it: the file is read in lines of
// at most 99 characters (a longer line is read in pieces, each counting as a line); a line
// with a '/' is a comment; the other lines are data lines, numbered from 0. A line's value is
// its last four characters before the line ending, in hex.
class KeySection {
public:
    // Where the merged fields and the checksums lie, as line numbers in file order (comment
    // lines counted).
    struct Layout {
        unsigned n = 0;  // key blocks: the upper byte of data line 1
        unsigned l = 0;  // key section length in data lines: data line 5's lower byte / 2
        size_t headerChecksumLine = 0;
        size_t keyChecksumLine = 0;
        size_t addressLines[3] = {};  // least significant word first
        size_t trimLine = 0;
        size_t identityRootLines[8] = {};
        size_t encryptionRootLines[8] = {};
        std::vector<size_t> headerLines;  // data lines 1 to N*4+2
        std::vector<size_t> keyLines;     // L data lines from N*4+3
    };

    // Reads, keeps and indexes the lines up to the last data line a key section can reach (N
    // at most 255, L at most 127, the roots' 16 lines after data line N*4+33): the merge never
    // looks further, whatever the image's size. The file's position is left alone.
    explicit KeySection(const ImageFile& file);

    // N, or nothing when data line 1 is missing or has no space.
    std::optional<unsigned> KeyBlockCount() const;

    // The layout of an image with a key section; nothing (and a reason in `why`) when N is 0 or
    // the image is too short or malformed for it.
    std::optional<Layout> Locate(std::string* why = nullptr) const;

    uint16_t LineValue(size_t line) const;
    uint16_t HeaderChecksum(const Layout& layout) const;
    uint16_t KeySectionChecksum(const Layout& layout) const;

    // Offset of the four characters a field written into `line` replaces: the four before the
    // line's first CR or LF. Nothing when the line is missing, longer than one piece, shorter
    // than four characters, or a comment whose only '/' would be overwritten.
    std::optional<size_t> FieldOffset(size_t line) const;

    // Replaces the four characters at `offset`.
    void Patch(size_t offset, std::string_view fourCharacters);

    // The text of a line (a piece of at most 99 characters), its line end included.
    std::string_view Text(size_t line) const;

    // The kept lines: the whole image when it is shorter than the limit.
    const std::string& Content() const { return m_content; }
    size_t LineCount() const { return m_lines.size(); }

private:
    // Data lines up to the last a key section can reach: header N*4+3 (N < 256), then the
    // longer of L (< 128) and the 31 data lines up to the roots' run, then its 16 lines.
    static constexpr size_t kDataLineLimit = 255 * 4 + 3 + 127 + 16;

    struct Line {
        size_t start;
        size_t length;
        bool comment;
    };

    // Indexes the lines of m_content from `start`, up to the limit; a last line without a line
    // feed only when `atEnd` says nothing follows it. Answers where indexing stopped.
    size_t IndexLines(size_t start, bool atEnd);

    // The value of the (at most) four characters after the line's last space.
    std::optional<uint16_t> ValueAfterLastSpace(size_t line) const;

    std::string m_content;
    std::vector<Line> m_lines;
    std::vector<size_t> m_dataLines;  // data line number -> line number
};

}  // namespace mirelo

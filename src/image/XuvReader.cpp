/*
 * Turns record lines into the byte stream through the holder's open file, reading at most 99
 * characters per line. Seek positions the file at the wanted record and may leave that record's
 * low byte pending. Read hands over the pending byte first, then parses further records; when the
 * buffer fills after a high byte, it splits the word across calls. LastAddress and HasGap move the
 * file, so a Seek has to come before reading again.
 */
#include "image/XuvReader.h"

#include "core/HexText.h"
#include "image/XuvRecord.h"

namespace mirelo {

namespace {
constexpr size_t kLineLimit = 100;  // 99 characters and a terminator, as the format is read
}  // namespace

bool XuvReader::Seek(uint32_t offset) {
    if (!m_file) return false;
    const int64_t start = m_file->Tell();
    const int64_t length = m_file->Length();
    m_hasPending = false;

    auto line = m_file->ReadLine(kLineLimit);
    int64_t lineStart = start;
    // At the file's end, the search wraps to its start.
    if (!line) {
        m_file->Seek(0);
        lineStart = 0;
        line = m_file->ReadLine(kLineLimit);
        if (!line) return false;
    }
    // Every line is examined once, the one that ends where the search began included; the
    // running total bounds the search to one pass over the file.
    int64_t total = 0;
    for (;;) {
        // Once the bytes examined exceed the file's length, every line has been seen without a
        // match.
        total += static_cast<int64_t>(line->size());
        if (total > length) return false;
        XuvRecord record;
        if (XuvRecord::Parse(*line, record) && record.address == offset / 2) {
            // Offset 7 is word 3's low byte: only that byte is held pending, and the file stays
            // after the record. An even offset returns the file to the record's start, so Read
            // delivers both bytes.
            if (offset % 2 == 1) {
                m_pending = static_cast<uint8_t>(record.value & 0xFF);
                m_hasPending = true;
            } else {
                m_file->Seek(lineStart);
            }
            m_position = offset;
            return true;
        }
        // Back where the search began means a full circle without a match.
        if (m_file->Tell() == start) return false;
        lineStart = m_file->Tell();
        line = m_file->ReadLine(kLineLimit);
        if (!line) {
            m_file->Seek(0);
            lineStart = 0;
            line = m_file->ReadLine(kLineLimit);
            if (!line) return false;
        }
    }
}

size_t XuvReader::Read(uint8_t* buffer, size_t n) {
    size_t count = 0;
    if (m_hasPending && n > 0) {
        buffer[count++] = m_pending;
        m_hasPending = false;
    }
    while (count < n) {
        auto line = m_file ? m_file->ReadLine(kLineLimit) : std::nullopt;
        if (!line) break;
        XuvRecord record;
        if (!XuvRecord::Parse(*line, record)) continue;
        buffer[count++] = static_cast<uint8_t>(record.value >> 8);
        // The buffer filled after the high byte, so the low byte waits for the next call.
        if (count == n) {
            m_pending = static_cast<uint8_t>(record.value & 0xFF);
            m_hasPending = true;
            break;
        }
        buffer[count++] = static_cast<uint8_t>(record.value & 0xFF);
        m_position = record.address;
    }
    return count;
}

int32_t XuvReader::LastAddress() {
    if (!m_file) return 0;
    const auto at = m_file->FindLast('@');
    m_file->Seek(0);
    if (!at) return 0;
    return LastAddressOf(m_file->ReadAt(*at, 7));
}

int32_t XuvReader::LastAddressOf(std::string_view content) {
    const size_t at = content.rfind('@');
    if (at == std::string_view::npos) return 0;
    // No at sign gives 0; otherwise at most six hex digits after the last one are read.
    return static_cast<int32_t>(LeadingHexValue(content.substr(at + 1), 6));
}

bool XuvReader::HasGap() {
    if (!m_file) return false;
    m_file->Seek(0);
    m_position = 0;
    bool first = true, gap = false;
    uint32_t previous = 0;
    while (auto line = m_file->ReadLine(kLineLimit)) {
        XuvRecord record;
        if (!XuvRecord::Parse(*line, record)) continue;
        if (!first && record.address != previous + 1) gap = true;
        previous = first ? 0 : record.address;
        first = false;
        m_position = record.address + 1;
    }
    return gap;
}

}  // namespace mirelo

#pragma once

#include <cstdint>
#include <string_view>

#include "image/ImageFile.h"

namespace mirelo {

// Reads an XUV text image (one 16-bit word per record line) as the byte stream the engines
// send: each word most significant byte first, word w at byte offsets 2w and 2w+1. The reader
// works on the holder's open file and does not own it.
class XuvReader {
public:
    explicit XuvReader(ImageFile* file) : m_file(file) {}

    // Finds the record of word offset / 2, searching circularly from the current position;
    // for an odd offset its low byte is kept pending so the next read starts with it.
    bool Seek(uint32_t offset);

    // Stores up to n bytes of the stream; answers how many.
    size_t Read(uint8_t* buffer, size_t n);

    // The word address after the last at sign of the file (at most six hex digits); leaves
    // the file at its start.
    int32_t LastAddress();
    // The same for an image's text.
    static int32_t LastAddressOf(std::string_view content);

    // Whether the word addresses do not run on one by one (the first record's own address is
    // not tested). Leaves the file at its end.
    bool HasGap();

    // After a seek: the byte offset sought; after a read: the word address of the last word
    // delivered whole; after HasGap: the last address + 1.
    uint32_t Position() const { return m_position; }

private:
    ImageFile* m_file;
    bool m_hasPending = false;
    uint8_t m_pending = 0;
    uint32_t m_position = 0;
};

}  // namespace mirelo

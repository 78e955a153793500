#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace mirelo::test {

// Image contents whose bytes are easy to follow: byte b of the image holds b mod 256.

// A raw image of `count` bytes.
inline std::string Counting(size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i);
    return bytes;
}

// An XUV image of `words` records that reads as Counting(2 * words).
inline std::string Xuv(unsigned words) {
    std::string text = "# test image\n";
    char line[32];
    for (unsigned w = 0; w < words; ++w) {
        std::snprintf(line, sizeof line, "@%06X %02X%02X\n", w, (2 * w) & 0xFF, (2 * w + 1) & 0xFF);
        text += line;
    }
    return text;
}

// Bytes from, from + 1, ... (mod 256).
inline std::vector<uint8_t> Range(size_t from, size_t count) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(from + i);
    return bytes;
}

}  // namespace mirelo::test

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace mirelo {

// Reads fixed-width unsigned values from a byte buffer, front to back, least or most
// significant byte first. It never reads past the buffer's end: a read that needs more bytes
// than are left yields 0, leaves the reader at the end and marks it failed, so a packet of
// several fields can be read through and checked once with Ok().
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    uint8_t U8() { return static_cast<uint8_t>(Le(1)); }
    uint16_t Le16() { return static_cast<uint16_t>(Le(2)); }
    uint16_t Be16() { return static_cast<uint16_t>(Be(2)); }
    uint32_t Le32() { return Le(4); }
    uint32_t Be32() { return Be(4); }
    // A value of `width` bytes (1 to 4), for fields of odd widths such as 24 bits.
    uint32_t Le(size_t width);
    uint32_t Be(size_t width);
    // The next `count` bytes; empty (and failed) when fewer are left.
    std::span<const uint8_t> Take(size_t count);

    // False once a read asked for more than was left.
    bool Ok() const { return m_ok; }
    size_t Remaining() const { return m_bytes.size() - m_position; }
    std::span<const uint8_t> Rest() const { return m_bytes.subspan(m_position); }

private:
    std::span<const uint8_t> m_bytes;
    size_t m_position = 0;
    bool m_ok = true;
};

}  // namespace mirelo

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace mirelo {

// Builds a byte buffer from fixed-width unsigned values, least or most significant byte
// first. It appends to a buffer of its own, so no write can run past an end.
class ByteWriter {
public:
    ByteWriter() = default;
    // Room for `capacity` bytes from the start: a message of known length is built in one
    // allocation.
    explicit ByteWriter(size_t capacity) { m_bytes.reserve(capacity); }

    ByteWriter& U8(uint8_t value) { return Le(value, 1); }
    ByteWriter& Le16(uint16_t value) { return Le(value, 2); }
    ByteWriter& Be16(uint16_t value) { return Be(value, 2); }
    ByteWriter& Le32(uint32_t value) { return Le(value, 4); }
    ByteWriter& Be32(uint32_t value) { return Be(value, 4); }
    // The low `width` bytes (1 to 4) of `value`.
    ByteWriter& Le(uint32_t value, size_t width);
    ByteWriter& Be(uint32_t value, size_t width);
    ByteWriter& Append(std::span<const uint8_t> bytes);

    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    std::vector<uint8_t> Take() { return std::move(m_bytes); }

private:
    std::vector<uint8_t> m_bytes;
};

}  // namespace mirelo

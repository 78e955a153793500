/*
 * Reads fields in order while keeping the position in bounds, so callers check Ok() once after a
 * run of reads.
 */
#include "core/ByteReader.h"

namespace mirelo {

std::span<const uint8_t> ByteReader::Take(size_t count) {
    if (count > Remaining()) {
        // Jumping to the end makes every later read fail too; Le and Be then return 0.
        m_position = m_bytes.size();
        m_ok = false;
        return {};
    }
    const auto bytes = m_bytes.subspan(m_position, count);
    m_position += count;
    return bytes;
}

uint32_t ByteReader::Le(size_t width) {
    const auto bytes = Take(width);
    uint32_t value = 0;
    // Starts from the last byte, which is the most significant in little-endian order.
    for (size_t i = bytes.size(); i > 0; --i) value = value << 8 | bytes[i - 1];
    return value;
}

uint32_t ByteReader::Be(size_t width) {
    uint32_t value = 0;
    for (const uint8_t byte : Take(width)) value = value << 8 | byte;
    return value;
}

}  // namespace mirelo

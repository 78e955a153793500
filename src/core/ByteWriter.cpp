/*
 * Appends each value's low bytes to a growing vector in the chosen order; calls chain.
 */
#include "core/ByteWriter.h"

namespace mirelo {

ByteWriter& ByteWriter::Le(uint32_t value, size_t width) {
    // Byte i holds bits 8i to 8i+7, so 0x123456 at width 3 appends 56 34 12.
    for (size_t i = 0; i < width; ++i) m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

ByteWriter& ByteWriter::Be(uint32_t value, size_t width) {
    for (size_t i = width; i > 0; --i) {
        m_bytes.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
    }
    return *this;
}

ByteWriter& ByteWriter::Append(std::span<const uint8_t> bytes) {
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
}

}  // namespace mirelo

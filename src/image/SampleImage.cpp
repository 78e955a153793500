#include "image/SampleImage.h"

#include <algorithm>
#include <random>
#include <vector>

#include "core/TextFormat.h"
#include "image/KeyChecksum.h"

namespace mirelo {

namespace {

std::string Record(uint32_t address, uint16_t value) {
    return Format("@%06X %04X\n", address, value);
}

std::vector<uint16_t> RandomWords(uint32_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint16_t> words(count);
    for (auto& w : words) w = static_cast<uint16_t>(random() & 0xFFFF);
    return words;
}

}  // namespace

std::string SampleImage::Eeprom(uint32_t words, uint32_t seed) {
    words = std::max(words, kEepromMinimumWords);
    std::vector<uint16_t> values = RandomWords(words, seed);
    const uint32_t keyStart = kEepromKeyBlocks * 4 + 3;
    values[1] = static_cast<uint16_t>((kEepromKeyBlocks << 8) | (values[1] & 0xFF));
    values[5] = static_cast<uint16_t>((values[5] & 0xFF00) | (kEepromKeyLines * 2));
    // Address words (least significant first) and crystal trim follow the key section's
    // first line; the roots start 30 lines further on.
    values[keyStart + 4] &= 0xFF;

    KeyChecksum keyCrc;
    for (uint32_t i = keyStart; i < keyStart + kEepromKeyLines; ++i) keyCrc.AddWord(values[i]);
    values[6] = keyCrc.Value();
    KeyChecksum headerCrc;
    for (uint32_t i = 1; i < keyStart; ++i) headerCrc.AddWord(values[i]);
    values[0] = headerCrc.Value();

    std::string text = "// Synthetic EEPROM image made by mirelo-ota (sample seed " +
                       std::to_string(seed) + ")\n// header\n";
    for (uint32_t i = 0; i < words; ++i) {
        if (i == keyStart) text += "// key section\n";
        if (i == keyStart + kEepromKeyLines) text += "// application data\n";
        text += Record(i, values[i]);
    }
    return text;
}

std::string SampleImage::Flash(uint32_t words, uint32_t seed) {
    std::string text =
        "// Synthetic flash image made by mirelo-ota (sample seed " + std::to_string(seed) + ")\n";
    std::vector<uint16_t> values = RandomWords(words, seed);
    // Word 1's upper byte 0 tells the identity merge there is no key section, so the image
    // is sent unchanged by either method.
    if (words > 1) values[1] &= 0xFF;
    for (uint32_t i = 0; i < words; ++i) text += Record(i, values[i]);
    return text;
}

std::string SampleImage::Raw(uint32_t bytes, uint32_t seed) {
    std::mt19937 random(seed);
    std::string data(bytes, '\0');
    for (auto& b : data) b = static_cast<char>(random() & 0xFF);
    return data;
}

}  // namespace mirelo

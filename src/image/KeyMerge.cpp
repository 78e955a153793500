#include "image/KeyMerge.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "core/HexText.h"
#include "image/KeySection.h"

namespace mirelo {

namespace {

bool IsHexText(const std::string& text, size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (HexDigitValue(c) < 0) return false;
    }
    return true;
}

std::string ChecksumText(uint16_t crc) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", crc);
    return text;
}

}  // namespace

KeyMerge::Result KeyMerge::Merge(ImageFile& file, const KeyTexts& texts, std::string* why) {
    auto refuse = [why](const std::string& reason) {
        if (why) *why = reason;
        return Result::Refused;
    };
    KeySection section(file.Content());
    const auto n = section.KeyBlockCount();
    if (!n || *n == 0) return Result::NoKeySection;
    if (!texts.address) return Result::NoAddress;
    if (!IsHexText(*texts.address, 12) ||
        (texts.crystalTrim && !IsHexText(*texts.crystalTrim, 4)) ||
        (texts.identityRoot && !IsHexText(*texts.identityRoot, 32)) ||
        (texts.encryptionRoot && !IsHexText(*texts.encryptionRoot, 32))) {
        return refuse("an identity value text is malformed");
    }
    std::string reason;
    const auto layout = section.Locate(&reason);
    if (!layout) return refuse(reason);

    // The fields, in the order they are written: the address least significant word first,
    // each root word 0 first.
    std::vector<std::pair<size_t, std::string>> fields;
    for (size_t i = 0; i < 3; ++i) {
        fields.emplace_back(layout->addressLines[i], texts.address->substr(8 - 4 * i, 4));
    }
    if (texts.crystalTrim) fields.emplace_back(layout->trimLine, *texts.crystalTrim);
    for (size_t i = 0; i < 8; ++i) {
        if (texts.identityRoot) {
            fields.emplace_back(layout->identityRootLines[i], texts.identityRoot->substr(4 * i, 4));
        }
        if (texts.encryptionRoot) {
            fields.emplace_back(layout->encryptionRootLines[i],
                                texts.encryptionRoot->substr(4 * i, 4));
        }
    }
    std::vector<size_t> offsets;
    for (size_t line : {layout->keyChecksumLine, layout->headerChecksumLine}) {
        if (!section.FieldOffset(line)) return refuse("a checksum line is too short");
    }
    for (const auto& [line, text] : fields) {
        const auto offset = section.FieldOffset(line);
        if (!offset) return refuse("a line for an identity value is too short or missing");
        section.Patch(*offset, text);
        offsets.push_back(*offset);
    }
    // The key checksum lies inside the header checksum's range, so it is written first.
    const size_t keyOffset = *section.FieldOffset(layout->keyChecksumLine);
    section.Patch(keyOffset, ChecksumText(section.KeySectionChecksum(*layout)));
    offsets.push_back(keyOffset);
    const size_t headerOffset = *section.FieldOffset(layout->headerChecksumLine);
    section.Patch(headerOffset, ChecksumText(section.HeaderChecksum(*layout)));
    offsets.push_back(headerOffset);

    for (size_t offset : offsets) {
        if (!file.Write(static_cast<int64_t>(offset), section.Content().substr(offset, 4))) {
            return refuse("the image could not be written");
        }
    }
    return Result::Merged;
}

}  // namespace mirelo

#include "image/KeyMerge.h"

#include <utility>
#include <vector>

#include "core/HexText.h"
#include "core/TextFormat.h"
#include "image/KeySection.h"
#include "image/XuvReader.h"
#include "image/XuvRecord.h"

namespace mirelo {

namespace {

bool IsHexText(const std::string& text, size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (HexDigitValue(c) < 0) return false;
    }
    return true;
}

// What the engines read from a line: its record, or nothing when it is none.
std::optional<XuvRecord> RecordOf(std::string_view line) {
    XuvRecord record;
    if (!XuvRecord::Parse(line, record)) return std::nullopt;
    return record;
}

std::string ChecksumText(uint16_t crc) { return Format("%04X", crc); }

}  // namespace

KeyMerge::Result KeyMerge::Merge(ImageFile& file, const KeyTexts& texts, std::string* why) {
    auto refuse = [why](const std::string& reason) {
        if (why) *why = reason;
        return Result::Refused;
    };
    KeySection section(file);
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
    // Each patched line with what the engines read from it before.
    std::vector<std::pair<size_t, std::optional<XuvRecord>>> patched;
    for (const auto& [line, text] : fields) {
        const auto offset = section.FieldOffset(line);
        if (!offset) return refuse("a line for an identity value is too short or missing");
        patched.emplace_back(line, RecordOf(section.Text(line)));
        section.Patch(*offset, text);
        offsets.push_back(*offset);
    }
    // The key checksum lies inside the header checksum's range, so it is written first.
    for (size_t line : {layout->keyChecksumLine, layout->headerChecksumLine}) {
        const size_t offset = *section.FieldOffset(line);
        patched.emplace_back(line, RecordOf(section.Text(line)));
        section.Patch(offset, ChecksumText(line == layout->keyChecksumLine
                                               ? section.KeySectionChecksum(*layout)
                                               : section.HeaderChecksum(*layout)));
        offsets.push_back(offset);
    }
    // A record line must still be the record of its address, now holding the value written;
    // any other line must stay no record. Otherwise the four characters were not the line's
    // value, and writing them would drop, add or move a word of what the engines send.
    for (const auto& [line, before] : patched) {
        const auto after = RecordOf(section.Text(line));
        if (before.has_value() != after.has_value() ||
            (after &&
             (after->address != before->address || after->value != section.LineValue(line)))) {
            return refuse("a line for an identity value or a checksum does not end in its value");
        }
    }
    // The image's length is read after its last at sign, which a patch may not change. The
    // patches lie in the section's lines, so an at sign after them keeps the length as it is.
    const auto lastAt = file.FindLast('@');
    const size_t kept = section.Content().size();
    if (lastAt && *lastAt < static_cast<int64_t>(kept)) {
        // No at sign follows the kept lines: the patched address is read from them and at
        // most the six characters after them.
        const std::string patched = section.Content() + file.ReadAt(static_cast<int64_t>(kept), 6);
        if (XuvReader::LastAddressOf(patched) !=
            XuvReader::LastAddressOf(file.ReadAt(*lastAt, 7))) {
            return refuse(
                "a line for an identity value or a checksum holds the image's last address");
        }
    }

    for (size_t offset : offsets) {
        if (!file.Write(static_cast<int64_t>(offset), section.Content().substr(offset, 4))) {
            return refuse("the image could not be written");
        }
    }
    return Result::Merged;
}

}  // namespace mirelo

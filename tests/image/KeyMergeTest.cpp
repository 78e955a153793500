#include "image/KeyMerge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "image/EepromFixture.h"
#include "image/KeyChecksum.h"
#include "support/TempDir.h"

using namespace mirelo;
using mirelo::test::EepromFixture;
using mirelo::test::ReadFile;
using mirelo::test::TempDir;

namespace {

const std::string kAddress = "0123456789ab";
const std::string kTrim = "001F";
const std::string kIdentity = "00112233445566778899aabbccddeeff";
const std::string kEncryption = "ffeeddccbbaa99887766554433221100";

KeyTexts AllTexts() { return KeyTexts{kAddress, kTrim, kIdentity, kEncryption}; }

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string Tail(const std::string& line) { return line.substr(line.size() - 4); }
uint16_t Value(const std::string& line) {
    return static_cast<uint16_t>(std::stoul(Tail(line), nullptr, 16));
}

class KeyMergeTest : public ::testing::Test {
protected:
    KeyMerge::Result Merge(const std::string& content, const KeyTexts& texts) {
        const auto path = m_dir.Write("image.img", content);
        auto file = ImageFile::Open(path);
        const auto result = KeyMerge::Merge(*file, texts);
        m_after = ReadFile(path);
        // What the file reads after the merge is what it holds.
        std::string seen(m_after.size(), '\0');
        file->Seek(0);
        EXPECT_EQ(file->Read(reinterpret_cast<uint8_t*>(seen.data()), seen.size()), seen.size());
        EXPECT_EQ(seen, m_after);
        return result;
    }

    TempDir m_dir;
    std::string m_after;
};

}  // namespace

TEST_F(KeyMergeTest, PatchesTheLayoutOfThreeKeyBlocksAndBothChecksums) {
    const EepromFixture image;  // N = 3, L = 50
    ASSERT_EQ(Merge(image.Text(), AllTexts()), KeyMerge::Result::Merged);
    const auto before = image.Lines();
    const auto after = SplitLines(m_after);
    ASSERT_EQ(after.size(), before.size());

    std::map<size_t, std::string> expected = {
        {16, "89ab"}, {17, "4567"}, {18, "0123"}, {19, "001F"}};
    for (size_t i = 0; i < 8; ++i) {
        expected[45 + i] = kIdentity.substr(4 * i, 4);
        expected[53 + i] = kEncryption.substr(4 * i, 4);
    }
    KeyChecksum key;
    for (size_t i = 15; i < 15 + 50; ++i) key.AddWord(Value(after[i]));
    EXPECT_EQ(Value(after[6]), key.Value());
    KeyChecksum header;
    for (size_t i = 1; i <= 14; ++i) header.AddWord(Value(after[i]));
    EXPECT_EQ(Value(after[0]), header.Value());

    for (size_t i = 0; i < after.size(); ++i) {
        if (i == 0 || i == 6) continue;
        const std::string want = expected.count(i) ? expected[i] : Tail(before[i]);
        EXPECT_EQ(Tail(after[i]), want) << "data line " << i;
        EXPECT_EQ(after[i].substr(0, after[i].size() - 4),
                  before[i].substr(0, before[i].size() - 4));
    }

    // Merging the same values again gives the same file.
    const std::string once = m_after;
    ASSERT_EQ(Merge(once, AllTexts()), KeyMerge::Result::Merged);
    EXPECT_EQ(m_after, once);
}

TEST_F(KeyMergeTest, CommentLinesCountOnlyWhereTheMergeJumps) {
    EepromFixture image;
    image.commentsBefore[3] = "// header comment";
    image.commentsBefore[47] = "// inside the identity root";
    ASSERT_EQ(Merge(image.Text(), AllTexts()), KeyMerge::Result::Merged);
    const auto after = SplitLines(m_after);
    // Physical lines: one comment before data line 3 shifts everything after it by one.
    EXPECT_EQ(Tail(after[16 + 1]), "89ab");
    EXPECT_EQ(Tail(after[45 + 1]), "0011");
    EXPECT_EQ(Tail(after[46 + 1]), "2233");
    EXPECT_EQ(after[47 + 1], "// inside the identity 4455");  // the comment takes the third group
    EXPECT_EQ(Tail(after[47 + 2]), "6677");
}

TEST_F(KeyMergeTest, WritesNothingWithoutAKeySectionOrAnAddress) {
    EepromFixture noBlocks;
    noBlocks.n = 0;
    EepromFixture noSpace;
    noSpace.replaced[1] = "@0000010300";
    const std::string trimOnlyImage = EepromFixture().Text();
    const struct {
        std::string content;
        KeyTexts texts;
        KeyMerge::Result result;
    } cases[] = {
        {noBlocks.Text(), AllTexts(), KeyMerge::Result::NoKeySection},
        {noSpace.Text(), AllTexts(), KeyMerge::Result::NoKeySection},
        {"", AllTexts(), KeyMerge::Result::NoKeySection},
        {trimOnlyImage, KeyTexts{std::nullopt, kTrim, kIdentity, kEncryption},
         KeyMerge::Result::NoAddress},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Merge(c.content, c.texts), c.result);
        EXPECT_EQ(m_after, c.content);
    }
}

TEST_F(KeyMergeTest, RefusesImagesWithoutTheLayoutAndLeavesThemUntouched) {
    EepromFixture truncated;
    truncated.dataLines = 40;  // ends inside the identity roots
    EepromFixture shortKeySection;
    shortKeySection.l = 127;  // the key section would run past the end
    EepromFixture shortAddressLine;
    shortAddressLine.replaced[17] = "@1";
    EepromFixture slashInTail;
    slashInTail.commentsBefore[50] = "abc/";  // the merge would overwrite its only '/'
    EepromFixture longChecksumLine;
    longChecksumLine.replaced[6] = "@000006 " + std::string(120, '0');
    // Lines whose last four characters are not their value: writing them would lose the
    // record, leave the value the engines send unchanged, or add a record.
    EepromFixture shortValue;
    shortValue.replaced[17] = "@000011 12";
    EepromFixture textAfterValue;
    textAfterValue.replaced[46] = "@00002E 012E note";
    EepromFixture becomesRecord;
    becomesRecord.replaced[47] = "@00002F zzzz";
    EepromFixture checksumIsWholeLine;
    checksumIsWholeLine.replaced[0] = "@0 0";
    // The image's length is read after its last at sign: no record, but not to be patched.
    EepromFixture lastAddressInRoot;
    lastAddressInRoot.dataLines = 61;  // ends with the encryption root
    lastAddressInRoot.l = 46;
    lastAddressInRoot.replaced[60] = "@00003C";
    const std::pair<std::string, std::string> cases[] = {
        {"truncated", truncated.Text()},
        {"key section past the end", shortKeySection.Text()},
        {"short address line", shortAddressLine.Text()},
        {"comment losing its slash", slashInTail.Text()},
        {"checksum line longer than a piece", longChecksumLine.Text()},
        {"value shorter than four digits", shortValue.Text()},
        {"text after the value", textAfterValue.Text()},
        {"no record that would become one", becomesRecord.Text()},
        {"checksum written over the address", checksumIsWholeLine.Text()},
        {"the last address in an identity line", lastAddressInRoot.Text()},
    };
    for (const auto& [name, content] : cases) {
        EXPECT_EQ(Merge(content, AllTexts()), KeyMerge::Result::Refused) << name;
        EXPECT_EQ(m_after, content) << name;
    }
    EXPECT_EQ(Merge(EepromFixture().Text(), KeyTexts{"0123", kTrim, std::nullopt, std::nullopt}),
              KeyMerge::Result::Refused);
}

TEST_F(KeyMergeTest, TheLargestKeySectionMergesTheSameWhateverFollowsIt) {
    // N = 255 and L = 127 reach furthest into an image; the lines after the key section are
    // never read by the merge, so a long image gets the same patches as one that ends there.
    EepromFixture head;
    head.n = 255;
    head.l = 127;
    head.dataLines = 255 * 4 + 3 + 127;
    EepromFixture longer = head;
    longer.dataLines = 20000;
    ASSERT_EQ(Merge(head.Text(), AllTexts()), KeyMerge::Result::Merged);
    const auto headAfter = SplitLines(m_after);
    ASSERT_EQ(Merge(longer.Text(), AllTexts()), KeyMerge::Result::Merged);
    const auto longerAfter = SplitLines(m_after);
    const auto longerBefore = longer.Lines();
    ASSERT_EQ(longerAfter.size(), longerBefore.size());
    EXPECT_NE(headAfter, head.Lines());  // something was merged
    EXPECT_TRUE(std::equal(headAfter.begin(), headAfter.end(), longerAfter.begin()));
    EXPECT_TRUE(std::equal(longerAfter.begin() + static_cast<ptrdiff_t>(headAfter.size()),
                           longerAfter.end(),
                           longerBefore.begin() + static_cast<ptrdiff_t>(headAfter.size())));
}

TEST_F(KeyMergeTest, AKeySectionAcrossTheFilesReadBlocksMergesAsAtTheStart) {
    // Comment lines before data line 0 push the key section over the first 64 KiB the merge
    // reads; its lines are patched as those of the same image without them.
    ASSERT_EQ(Merge(EepromFixture().Text(), AllTexts()), KeyMerge::Result::Merged);
    const std::string plain = m_after;
    for (size_t prefixLength : {65536u - 40u, 65536u - 1u, 65536u + 200u}) {
        SCOPED_TRACE(prefixLength);
        std::string prefix;
        while (prefix.size() + 60 < prefixLength) prefix += "//" + std::string(56, 'c') + "\r\n";
        prefix += "//" + std::string(prefixLength - prefix.size() - 4, 'c') + "\r\n";
        ASSERT_EQ(prefix.size(), prefixLength);
        ASSERT_EQ(Merge(prefix + EepromFixture().Text(), AllTexts()), KeyMerge::Result::Merged);
        EXPECT_EQ(m_after, prefix + plain);
    }
}

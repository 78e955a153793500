#include "image/XuvReader.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/TempDir.h"

using namespace mirelo;
using mirelo::test::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

class XuvReaderTest : public ::testing::Test {
protected:
    XuvReader& Open(const std::string& content) {
        m_file = ImageFile::Open(m_dir.Write("image.xuv", content));
        m_reader = std::make_unique<XuvReader>(m_file.get());
        return *m_reader;
    }
    Bytes Read(size_t n) {
        Bytes out(n);
        out.resize(m_reader->Read(out.data(), n));
        return out;
    }

    TempDir m_dir;
    std::unique_ptr<ImageFile> m_file;
    std::unique_ptr<XuvReader> m_reader;
};

const std::string kThreeWords = "@000000 1234\n@000001 ABCD\n@000002 00FF\n";

}  // namespace

TEST_F(XuvReaderTest, ReadsWordsMostSignificantByteFirstAndKeepsTheOddByte) {
    Open(kThreeWords);
    EXPECT_EQ(Read(3), (Bytes{0x12, 0x34, 0xAB}));
    EXPECT_EQ(m_reader->Position(), 0u);  // word 1 is not yet delivered whole
    EXPECT_EQ(Read(3), (Bytes{0xCD, 0x00, 0xFF}));
    EXPECT_EQ(m_reader->Position(), 2u);
    EXPECT_EQ(Read(3), Bytes{});
}

TEST_F(XuvReaderTest, SeeksToByteOffsets) {
    Open(kThreeWords);
    ASSERT_TRUE(m_reader->Seek(3));
    EXPECT_EQ(m_reader->Position(), 3u);
    EXPECT_EQ(Read(2), (Bytes{0xCD, 0x00}));
    EXPECT_EQ(Read(2), (Bytes{0xFF}));

    // A rewind from the end finds word 0 again; an offset beyond the image is not found after
    // one pass.
    ASSERT_TRUE(m_reader->Seek(0));
    EXPECT_EQ(Read(6), (Bytes{0x12, 0x34, 0xAB, 0xCD, 0x00, 0xFF}));
    EXPECT_FALSE(m_reader->Seek(10));
    ASSERT_TRUE(m_reader->Seek(4));
    EXPECT_EQ(Read(2), (Bytes{0x00, 0xFF}));
}

TEST_F(XuvReaderTest, SeekExaminesTheLineJustBeforeWhereItStarted) {
    // The only record is the last line: after reading to the end a rewind must still find it.
    Open("// header\n@000000 BEEF\n");
    EXPECT_EQ(Read(2), (Bytes{0xBE, 0xEF}));
    ASSERT_TRUE(m_reader->Seek(0));
    EXPECT_EQ(Read(2), (Bytes{0xBE, 0xEF}));
}

TEST_F(XuvReaderTest, PassesOverCommentsAndUsesTheLow16BitsOfLongValues) {
    Open("// comment\n\n@0 12345\nnot a record\n  @1 0x00ab trailing\n@2 -1\n");
    EXPECT_EQ(Read(6), (Bytes{0x23, 0x45, 0x00, 0xAB, 0xFF, 0xFF}));
}

TEST_F(XuvReaderTest, LongLinesAreReadInPieces) {
    // A 150-character comment is read as two pieces; a record cut into a second piece still
    // parses from where the piece starts.
    const std::string longComment = "//" + std::string(148, 'x') + "\n";
    Open(longComment + "@000000 0102\n" + std::string(99, ' ') + "@000001 0304\n");
    EXPECT_EQ(Read(4), (Bytes{0x01, 0x02, 0x03, 0x04}));
}

TEST_F(XuvReaderTest, LastAddressReadsTheDigitsAfterTheLastAtSign) {
    Open(std::string("@000000 0000\n") + "@000062 0000   \n@000063 1111\n");
    EXPECT_EQ(m_reader->LastAddress(), 0x63);
    EXPECT_EQ(m_file->Tell(), 0);
}

TEST_F(XuvReaderTest, GapTestIgnoresTheFirstAddress) {
    const std::pair<std::string, bool> cases[] = {
        {"@0 1\n@1 1\n@3 1\n", true},
        {"@0 1\n@1 1\n@2 1\n", false},
        {"@5 1\n@1 1\n@2 1\n", false},
        {"@5 1\n@6 1\n@7 1\n", true},
    };
    for (const auto& [content, gap] : cases) {
        Open(content);
        EXPECT_EQ(m_reader->HasGap(), gap) << content;
    }
    EXPECT_EQ(m_reader->Position(), 8u);
}

TEST(XuvReaderWithoutFile, FindsNothing) {
    XuvReader reader(nullptr);
    uint8_t buffer[4];
    EXPECT_FALSE(reader.Seek(0));
    EXPECT_EQ(reader.Read(buffer, 4), 0u);
    EXPECT_FALSE(reader.HasGap());
}

/*
 * Tests ImageFile, which reads a file by lines or bytes in blocks, writes in place, searches
 * backwards and reads at offsets. The fixture writes the content into a temporary directory and
 * opens it. It keeps the path so that a test can compare the bytes on disk with what the object
 * reads back. The tests check that pieces put back together give the whole file across block
 * boundaries, and that writes reach both the disk and later reads.
 */
#include "image/ImageFile.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/TempDir.h"

using namespace mirelo;
using mirelo::test::ReadFile;
using mirelo::test::TempDir;

namespace {

// Numbered lines of varying length, well over two read blocks, so that lines and reads
// straddle every block boundary.
std::string LongText() {
    // Line i is "@", then i, then i % 37 spaces, then a newline; i = 5 gives "@5" and five spaces.
    // The loop stops once the text reaches 200000 bytes, so its last line takes it slightly past
    // that.
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) {
        text += "@" + std::to_string(i) + std::string(static_cast<size_t>(i % 37), ' ') + "\n";
    }
    return text;
}

class ImageFileTest : public ::testing::Test {
protected:
    // The path is kept for ReadFile, and the object is kept in m_file so the returned reference
    // has an owner.
    ImageFile& Open(const std::string& content) {
        m_path = m_dir.Write("image.xuv", content);
        m_file = ImageFile::Open(m_path);
        return *m_file;
    }

    TempDir m_dir;
    std::filesystem::path m_path;
    std::unique_ptr<ImageFile> m_file;
};

}  // namespace

TEST_F(ImageFileTest, LinesAndReadsGiveTheWholeFileAcrossBlocks) {
    const std::string text = LongText();
    ImageFile& file = Open(text);
    ASSERT_EQ(file.Length(), static_cast<int64_t>(text.size()));

    // ReadLine(limit) gives at most limit - 1 characters. A shorter piece must end in a newline or
    // at the end of the file. With limit 7, "@36" and its 36 spaces come back as several
    // 6-character pieces.
    for (size_t limit : {100u, 7u}) {
        SCOPED_TRACE(limit);
        file.Seek(0);
        std::string lines;
        while (auto line = file.ReadLine(limit)) {
            ASSERT_LE(line->size(), limit - 1);
            ASSERT_TRUE(line->size() == limit - 1 || line->back() == '\n' ||
                        file.Tell() == file.Length());
            lines += *line;
        }
        EXPECT_TRUE(file.Eof());
        EXPECT_EQ(lines, text);
    }
    // Sizes of 12 and 20 make reads end at odd offsets across block edges; 100000 asks for more
    // than a whole block in one call.
    for (size_t chunk : {12u, 20u, 100000u}) {
        SCOPED_TRACE(chunk);
        file.Seek(0);
        std::string bytes;
        std::vector<uint8_t> buffer(chunk);
        // Read returns the count it copied, so only that many bytes are appended; a return of 0
        // ends the loop.
        while (size_t got = file.Read(buffer.data(), chunk))
            bytes.append(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(got));
        EXPECT_TRUE(file.Eof());
        EXPECT_EQ(bytes, text);
    }
    // A seek back into an earlier block reads from there again.
    file.Seek(65530);
    // The expected line runs from offset 65530 through its newline. The file was read to the end
    // first, so this block has to be fetched again.
    EXPECT_EQ(*file.ReadLine(), text.substr(65530, text.find('\n', 65530) + 1 - 65530));
}

TEST_F(ImageFileTest, WritesReachTheFileAndWhatIsReadNext) {
    ImageFile& file = Open(LongText());
    // Reading first means a block is already held, so the writes must also update it, not only the
    // disk.
    ASSERT_TRUE(file.ReadLine());  // the first block is now held
    const int64_t inside = 10, straddling = 65534;
    ASSERT_TRUE(file.Write(inside, "ABCD"));
    ASSERT_TRUE(file.Write(straddling, "WXYZ"));
    // Four bytes at Length() - 2 would run two bytes past the end, so the write is refused and
    // nothing changes.
    EXPECT_FALSE(file.Write(file.Length() - 2, "QRST"));  // a write never grows the file
    EXPECT_FALSE(file.Write(-1, "Q"));

    std::string expected = LongText();
    expected.replace(inside, 4, "ABCD");
    expected.replace(straddling, 4, "WXYZ");
    EXPECT_EQ(ReadFile(m_path), expected);
    std::string seen(expected.size(), '\0');
    // Reading everything back through the same object shows that the held block matches what is on
    // disk.
    file.Seek(0);
    ASSERT_EQ(file.Read(reinterpret_cast<uint8_t*>(seen.data()), seen.size()), seen.size());
    EXPECT_EQ(seen, expected);
}

TEST_F(ImageFileTest, FindsTheLastCharacterAndReadsAtOffsets) {
    // The only at sign sits two blocks before the end.
    const std::string text = "@1\n" + std::string(150000, 'x') + "\n";
    ImageFile& file = Open(text);
    EXPECT_EQ(file.FindLast('@'), 0);
    EXPECT_EQ(file.FindLast('\n'), static_cast<int64_t>(text.size()) - 1);
    EXPECT_EQ(file.FindLast('#'), std::nullopt);
    EXPECT_EQ(file.ReadAt(1, 2), "1\n");
    // Only two bytes remain at Length() - 2, so the read is short; at Length() the result is
    // empty.
    EXPECT_EQ(file.ReadAt(file.Length() - 2, 10), "x\n");  // short at the end
    EXPECT_EQ(file.ReadAt(file.Length(), 4), "");
    EXPECT_EQ(file.Tell(), 0);  // neither moves the position

    ImageFile& empty = Open("");
    EXPECT_EQ(empty.FindLast('@'), std::nullopt);
    EXPECT_EQ(empty.ReadLine(), std::nullopt);
    EXPECT_TRUE(empty.Eof());
}

TEST(ImageFileOpen, FailsForAMissingFile) {
    TempDir dir;
    // A missing path gives nullptr rather than an object.
    EXPECT_EQ(ImageFile::Open(dir / "missing.xuv"), nullptr);
}

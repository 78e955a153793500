/*
 * Tests ImageFileHandler on files written into a temporary directory. The fixture's handler has a
 * fixed working-copy path, OTATmp.Img, in that directory. PrepareWith writes a selected file,
 * points the handler at it and prepares, and ReadAll collects reads until one returns 0. The tests
 * cover how the working copy is created and removed, the choice between xuv words and raw bytes,
 * progress, chunk sizes, gaps in the word addresses, byte length, behaviour with nothing open, and
 * merging key values into an EEPROM copy.
 */
#include "image/ImageFileHandler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "core/EventBus.h"
#include "core/ManualEventLoop.h"
#include "image/KeySection.h"
#include "image/SampleImage.h"
#include "support/TempDir.h"

using namespace mirelo;
using mirelo::test::ReadFile;
using mirelo::test::TempDir;

namespace {

class ImageFileHandlerTest : public ::testing::Test {
protected:
    // Here the working-copy path is given; the first test uses default-constructed handlers, which
    // choose their own.
    ImageFileHandlerTest() : m_handler(m_dir / "OTATmp.Img") {}

    bool PrepareWith(const std::string& content, const std::string& name = "image.img") {
        m_selected = m_dir.Write(name, content);
        m_handler.SetPath(m_selected.string());
        return m_handler.Prepare();
    }
    // Reading stops at the first read that returns 0; `sizes`, when given, records each chunk's
    // length.
    std::string ReadAll(size_t chunk, std::vector<size_t>* sizes = nullptr) {
        std::string out;
        std::vector<uint8_t> buffer(chunk);
        while (size_t n = m_handler.Read(buffer.data(), chunk)) {
            out.append(buffer.begin(), buffer.begin() + static_cast<long>(n));
            if (sizes) sizes->push_back(n);
        }
        return out;
    }

    TempDir m_dir;
    ImageFileHandler m_handler;
    std::filesystem::path m_selected;
};

// Each line holds its hex address and the same value, so Words(3) is "@000000 0000", "@000001
// 0001" and "@000002 0002".
std::string Words(unsigned count) {
    std::string text;
    char line[32];
    for (unsigned i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "@%06X %04X\n", i, i);
        text += line;
    }
    return text;
}

}  // namespace

// Without a given path, every run's copy is a file of its own in a private directory of the
// temporary directory, gone with the run: two runs (or processes) never share one.
TEST_F(ImageFileHandlerTest, EachRunHasItsOwnPrivateWorkingCopy) {
    const auto selected = m_dir.Write("image.img", Words(4));
    ImageFileHandler first;
    auto second = std::make_unique<ImageFileHandler>();
    for (ImageFileHandler* handler : {&first, second.get()}) {
        handler->SetPath(selected.string());
        ASSERT_TRUE(handler->Prepare());
    }
    const auto copy = first.WorkingCopyPath();
    EXPECT_NE(copy, second->WorkingCopyPath());
    // The copy's directory sits directly inside the system temporary directory.
    EXPECT_EQ(copy.parent_path().parent_path(), std::filesystem::temp_directory_path());
    struct stat info {};
    ASSERT_EQ(::stat(copy.parent_path().c_str(), &info), 0);
    // Only the owner may read, write or enter that directory.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(ReadFile(copy), Words(4));
    EXPECT_EQ(ReadFile(second->WorkingCopyPath()), Words(4));
    // A second run of one handler replaces its directory; closing removes it.
    ASSERT_TRUE(first.Prepare());
    EXPECT_FALSE(std::filesystem::exists(copy.parent_path()));
    const auto again = first.WorkingCopyPath();
    EXPECT_TRUE(first.Close());
    EXPECT_FALSE(std::filesystem::exists(again.parent_path()));
    // A run that fails leaves nothing behind, and neither does a handler that ends unclosed.
    first.SetPath((m_dir / "missing.img").string());
    EXPECT_FALSE(first.Prepare());
    // Even a failed Prepare leaves no copy directory behind.
    EXPECT_FALSE(std::filesystem::exists(first.WorkingCopyPath().parent_path()));
    const auto open = second->WorkingCopyPath().parent_path();
    second.reset();
    // Destroying an unclosed handler removes its directory.
    EXPECT_FALSE(std::filesystem::exists(open));
}

TEST_F(ImageFileHandlerTest, DecidesBetweenXuvAndRawAndRefusesEmptyImages) {
    const struct {
        std::string content;
        bool prepared;
        bool raw;
        int32_t size;
    } cases[] = {
        {"x", true, true, 1},
        {"", false, false, 0},
        {"@000001 1234\n@000002 5678\n", true, true, 26},  // no record of word 0: raw bytes
        {Words(100), true, false, 99},
        {"// only word 0\n@000000 1234\n", false, false, 0},  // last address 0: empty
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PrepareWith(c.content), c.prepared) << c.content;
        if (!c.prepared) continue;
        EXPECT_EQ(m_handler.IsRawMode(), c.raw);
        EXPECT_EQ(m_handler.Size(), c.size);
        EXPECT_EQ(m_handler.Position(), 0);
    }
}

TEST_F(ImageFileHandlerTest, ReadOnlySelectedFilePreparesAndStaysUnchanged) {
    const std::string content = SampleImage::Eeprom(200, 1);
    m_selected = m_dir.Write("release.img", content);
    ::chmod(m_selected.c_str(), 0444);
    m_handler.SetPath(m_selected.string());
    ASSERT_TRUE(m_handler.Prepare());
    const uint8_t address[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    m_handler.SetBdAddr(address);
    EXPECT_TRUE(m_handler.MergeKeys());
    EXPECT_EQ(ReadFile(m_selected), content);
    EXPECT_NE(ReadFile(m_handler.WorkingCopyPath()), content);
}

TEST_F(ImageFileHandlerTest, ProgressFollowsTheWordsOfAnXuvImage) {
    ASSERT_TRUE(PrepareWith(Words(100)));
    uint8_t buffer[98];
    // 98 bytes are 49 two-byte words, 0 to 48. After word 49, progress is 49 of the last address
    // 99, so 49 × 100 / 99 ≈ 49.49.
    ASSERT_EQ(m_handler.Read(buffer, 98), 98u);  // words 0 to 48
    ASSERT_EQ(m_handler.Read(buffer, 2), 2u);    // word 49
    EXPECT_DOUBLE_EQ(m_handler.Progress(), 49.0 * 100 / 99);
    EXPECT_FALSE(m_handler.AtEnd());
    ReadAll(20);
    EXPECT_DOUBLE_EQ(m_handler.Progress(), 100.0);
    EXPECT_TRUE(m_handler.AtEnd());
    m_handler.Rewind();
    // After Rewind the first four bytes are word 0 (0x0000) and word 1 (0x0001), high byte first.
    EXPECT_EQ(ReadAll(7).substr(0, 4), std::string("\x00\x00\x00\x01", 4));
}

TEST_F(ImageFileHandlerTest, RawImageReadsInTwentyByteChunks) {
    const std::string content = SampleImage::Raw(4096, 3);
    ASSERT_TRUE(PrepareWith(content, "image.bin"));
    std::vector<size_t> sizes;
    EXPECT_EQ(ReadAll(20, &sizes), content);
    // 4096 bytes in 20-byte reads make 204 full chunks and one of 16, so 205 reads.
    ASSERT_EQ(sizes.size(), 205u);
    EXPECT_EQ(sizes.back(), 16u);
    EXPECT_TRUE(m_handler.AtEnd());
    EXPECT_FALSE(m_handler.IsUnsupportedForVmUpgrade());
    ASSERT_TRUE(m_handler.Seek(4090));
    EXPECT_EQ(m_handler.Position(), 4090);
}

TEST_F(ImageFileHandlerTest, ProgressDoesNotWrapForLargeImages) {
    ASSERT_TRUE(PrepareWith(std::string(50'000'000, 'x'), "large.bin"));
    ASSERT_TRUE(m_handler.Seek(45'000'000));
    // 45,000,000 × 100 is 4,500,000,000, which is above 2^32 (4,294,967,296); the expected 90.0
    // shows the product does not wrap.
    EXPECT_DOUBLE_EQ(m_handler.Progress(), 90.0);
}

TEST_F(ImageFileHandlerTest, GapsMakeAnXuvImageUnfitForTheVmUpgrade) {
    // Addresses 0, 1 and 3 skip word 2, and that gap alone marks the image unfit.
    ASSERT_TRUE(PrepareWith("@0 1\n@1 2\n@3 3\n"));
    EXPECT_TRUE(m_handler.IsUnsupportedForVmUpgrade());
    ASSERT_TRUE(PrepareWith(Words(10)));
    EXPECT_FALSE(m_handler.IsUnsupportedForVmUpgrade());
}

TEST_F(ImageFileHandlerTest, ByteLengthIsWhatTheReadsDeliverInBothImageKinds) {
    const struct {
        std::string content;
        const char* name;
    } cases[] = {
        {Words(100), "image.img"},                 // 100 words: 200 bytes
        {"# header\n" + Words(2), "two.img"},      // two words after a comment
        {SampleImage::Raw(4096, 3), "image.bin"},  // raw: the file's length
        {"x", "one.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(PrepareWith(c.content, c.name));
        // Reading in odd 7-byte chunks must still add up to ByteLength; Words(100), for instance,
        // gives 200 bytes.
        EXPECT_EQ(m_handler.ByteLength(), static_cast<int64_t>(ReadAll(7).size()));
    }
    m_handler.Close();
    EXPECT_EQ(m_handler.ByteLength(), 0);
}

TEST_F(ImageFileHandlerTest, NothingOpenMeansNothingToRead) {
    EXPECT_FALSE(PrepareWith("", "empty.bin"));
    uint8_t buffer[20];
    EXPECT_EQ(m_handler.Read(buffer, 20), 0u);
    // With nothing prepared, Position reports -1 and every other call declines.
    EXPECT_EQ(m_handler.Position(), -1);
    EXPECT_TRUE(m_handler.IsUnsupportedForVmUpgrade());
    EXPECT_FALSE(m_handler.Seek(0));
    EXPECT_FALSE(m_handler.MergeKeys());
    EXPECT_FALSE(m_handler.Close());
    EXPECT_DOUBLE_EQ(m_handler.Progress(), 0.0);

    m_handler.SetPath((m_dir / "missing.img").string());
    EXPECT_FALSE(m_handler.Prepare());
}

TEST_F(ImageFileHandlerTest, CloseDeletesTheWorkingCopy) {
    ASSERT_TRUE(PrepareWith(Words(4)));
    EXPECT_TRUE(std::filesystem::exists(m_handler.WorkingCopyPath()));
    EXPECT_TRUE(m_handler.Close());
    EXPECT_FALSE(std::filesystem::exists(m_handler.WorkingCopyPath()));
    // A second Close finds nothing open and returns false.
    EXPECT_FALSE(m_handler.Close());
}

TEST_F(ImageFileHandlerTest, MergeKeysWritesTheHeldValuesInTheirTextForms) {
    ManualEventLoop loop;
    std::vector<std::string> logs;
    // Log notifications reach `logs` only when the loop runs, which is why RunUntilIdle comes
    // before the comparison.
    SetNotifyTarget(loop, [&](NotifyRecord& r) {
        if (auto* log = std::get_if<LogRecord>(&r)) logs.push_back(log->text);
    });
    ASSERT_TRUE(PrepareWith(SampleImage::Eeprom(300, 9)));
    const uint8_t address[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    uint8_t identity[16], encryption[16];
    for (int i = 0; i < 16; ++i) {
        identity[i] = static_cast<uint8_t>(0x10 + i);
        encryption[i] = static_cast<uint8_t>(0xF0 - i);
    }
    m_handler.SetBdAddr(address);
    m_handler.SetCrystalTrim(0x1F);
    m_handler.SetIdentityRoot(identity);
    m_handler.SetEncryptionRoot(encryption);
    ASSERT_TRUE(m_handler.MergeKeys());
    EXPECT_EQ(m_handler.Position(), 0);
    loop.RunUntilIdle();
    ClearNotifyTarget();
    EXPECT_EQ(logs, std::vector<std::string>{"Merging the image and key file..."});

    const KeySection section(*m_handler.WorkingCopy());
    const auto layout = section.Locate();
    ASSERT_TRUE(layout);
    // Each key line holds two bytes with the second in the high half. Address bytes 0x66 and 0x55
    // give 0x5566, bytes 4 and 5 (0x22, 0x11) give 0x1122, and encryption bytes 14 and 15 (0xE2,
    // 0xE1) give 0xE1E2.
    EXPECT_EQ(section.LineValue(layout->addressLines[0]), 0x5566);
    EXPECT_EQ(section.LineValue(layout->addressLines[2]), 0x1122);
    EXPECT_EQ(section.LineValue(layout->trimLine), 0x001F);
    EXPECT_EQ(section.LineValue(layout->identityRootLines[0]), 0x1110);    // bytes 10 11
    EXPECT_EQ(section.LineValue(layout->encryptionRootLines[7]), 0xE1E2);  // bytes E2 E1
    EXPECT_EQ(section.LineValue(layout->headerChecksumLine), section.HeaderChecksum(*layout));
    EXPECT_EQ(section.LineValue(layout->keyChecksumLine), section.KeySectionChecksum(*layout));

    // The next run (another device, which may give no values) gets none of these merged.
    const std::string next = SampleImage::Eeprom(300, 9);
    // Preparing again clears every held value, so merging with none set leaves the copy byte for
    // byte equal to the file.
    ASSERT_TRUE(PrepareWith(next));
    EXPECT_FALSE(m_handler.Identity().address || m_handler.Identity().crystalTrim ||
                 m_handler.Identity().identityRoot || m_handler.Identity().encryptionRoot);
    ASSERT_TRUE(m_handler.MergeKeys());
    EXPECT_EQ(ReadFile(m_handler.WorkingCopyPath()), next);
}

TEST_F(ImageFileHandlerTest, MergeKeysLeavesRawAndUnmergeableImagesAlone) {
    const uint8_t address[6] = {1, 2, 3, 4, 5, 6};
    const std::string raw = SampleImage::Raw(600, 5);
    ASSERT_TRUE(PrepareWith(raw, "image.bin"));
    m_handler.SetBdAddr(address);
    // A raw image counts as merged without any change to its copy.
    EXPECT_TRUE(m_handler.MergeKeys());
    EXPECT_EQ(ReadFile(m_handler.WorkingCopyPath()), raw);

    // An EEPROM image cut short inside its key section: refused, the copy untouched.
    std::string cut = SampleImage::Eeprom(300, 2);
    // The image is cut just before the data line at address 0x30, so its key section is
    // incomplete.
    cut.resize(cut.find("@000030"));
    ASSERT_TRUE(PrepareWith(cut));
    m_handler.SetBdAddr(address);
    EXPECT_FALSE(m_handler.MergeKeys());
    EXPECT_EQ(ReadFile(m_handler.WorkingCopyPath()), cut);
}

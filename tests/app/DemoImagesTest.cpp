/*
 * Tests DemoImages, which finds the sample EEPROM and flash images. It searches the given
 * directories in order and, when none holds a regular file of that name, writes the shipped sample
 * into a new directory under TMPDIR; that directory is removed when the DemoImages object is
 * destroyed. The fixture gives each test a temporary directory of its own and points TMPDIR at its
 * "tmp" subdirectory, so made images and their removal can be checked. TearDown puts the old
 * TMPDIR back.
 */
#include "app/DemoImages.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

using namespace mirelo;

namespace {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A directory of the test's own, removed at the end; TMPDIR points into it while it lives,
// so that the images DemoImages makes land there.
class DemoImagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "demo-images-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable
        // string that is read back after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        // Kept so that TearDown can restore the caller's TMPDIR instead of leaving it pointing
        // into a directory that is about to be removed.
        if (const char* old = std::getenv("TMPDIR")) m_oldTmpdir = old;
        std::filesystem::create_directory(m_dir / "tmp");
        ::setenv("TMPDIR", (m_dir / "tmp").c_str(), 1);
    }
    void TearDown() override {
        if (m_oldTmpdir) {
            ::setenv("TMPDIR", m_oldTmpdir->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        std::filesystem::remove_all(m_dir);
    }

    std::filesystem::path m_dir;
    std::optional<std::string> m_oldTmpdir;
};

}  // namespace

TEST_F(DemoImagesTest, TakesTheFirstSampleDirectoryThatHoldsTheImage) {
    const auto first = m_dir / "first";
    const auto second = m_dir / "second";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    // Only `second` holds the EEPROM image while both hold a flash image, so each kind must
    // resolve to the first directory that holds that kind.
    std::ofstream(second / "sample-eeprom.img") << "second";
    std::ofstream(second / "sample-flash.xuv") << "second";
    std::ofstream(first / "sample-flash.xuv") << "first";

    DemoImages images({m_dir / "missing", first, second});
    std::string error;
    EXPECT_EQ(images.Path(DemoImages::Kind::Eeprom, error), second / "sample-eeprom.img");
    EXPECT_EQ(images.Path(DemoImages::Kind::Flash, error), first / "sample-flash.xuv");
    // A directory of the name is no image file.
    std::filesystem::create_directories(m_dir / "third" / "sample-eeprom.img");
    DemoImages skipping({m_dir / "third", second});
    EXPECT_EQ(skipping.Path(DemoImages::Kind::Eeprom, error), second / "sample-eeprom.img");
    // Images that were found are used where they lie; nothing is written under TMPDIR.
    EXPECT_TRUE(std::filesystem::is_empty(m_dir / "tmp"));
}

TEST_F(DemoImagesTest, MakesTheShippedSamplesWhenNoneIsFoundAndRemovesThem) {
    std::filesystem::path made;
    {
        DemoImages images({m_dir / "missing"});
        for (const auto kind : {DemoImages::Kind::Eeprom, DemoImages::Kind::Flash}) {
            SCOPED_TRACE(DemoImages::FileName(kind));
            std::string error;
            const auto path = images.Path(kind, error);
            ASSERT_TRUE(path) << error;
            // Each made image sits in its own directory one level below TMPDIR.
            EXPECT_EQ(path->parent_path().parent_path(), m_dir / "tmp");
            EXPECT_EQ(ReadFile(*path), ReadFile(std::filesystem::path(MIRELO_SAMPLES_DIR) /
                                                DemoImages::FileName(kind)));
            made = path->parent_path();
        }
    }
    // Leaving the scope destroyed `images`, which took the made directory with it.
    EXPECT_FALSE(std::filesystem::exists(made));
    EXPECT_TRUE(std::filesystem::is_empty(m_dir / "tmp"));
}

TEST_F(DemoImagesTest, SaysWhyWhenTheImagesCannotBeMade) {
    ::setenv("TMPDIR", (m_dir / "no-such-directory").c_str(), 1);
    DemoImages images({m_dir / "missing"});
    std::string error;
    EXPECT_EQ(images.Path(DemoImages::Kind::Flash, error), std::nullopt);
    EXPECT_NE(error.find("sample images"), std::string::npos) << error;
}

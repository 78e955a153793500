/*
 * Runs ImageTool the way main does. Each Run call builds a fresh CLI::App and ImageTool that write
 * into string streams, parses the arguments and then runs the chosen command. The tests create
 * eeprom, flash and raw images with the sample command, then check the info, merge and bytes
 * output and the exit statuses: 0 for success, 1 when the work fails and 2 for usage errors. They
 * also check that a failed command creates no output file and leaves existing files unchanged. The
 * last test checks how IdentityText parses an address, a trim and a root.
 */
#include "imagetool/ImageTool.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <sstream>

#include "imagetool/IdentityText.h"
#include "support/TempDir.h"

using namespace mirelo;
using mirelo::test::ReadFile;
using mirelo::test::TempDir;

namespace {

const char* kIdentity = "00112233445566778899aabbccddeeff";
const char* kEncryption = "ffeeddccbbaa99887766554433221100";

class ImageToolTest : public ::testing::Test {
protected:
    // Runs the command line as main does: parse errors are usage errors (2).
    int Run(std::vector<std::string> args, bool outIsTerminal = false) {
        // The streams are cleared so each call's output can be checked by itself.
        m_out.str("");
        m_err.str("");
        CLI::App app;
        ImageTool tool(m_out, m_err, outIsTerminal);
        tool.Register(app);
        // "image" is put in front of the arguments, then the whole list is reversed, because
        // CLI11's vector overload of parse takes the arguments from the back.
        args.insert(args.begin(), "image");
        std::reverse(args.begin(), args.end());
        try {
            app.parse(args);
        } catch (const CLI::ParseError& e) {
            // app.exit prints the help or the error to the streams. A zero from it, as for help,
            // stays 0; any other parse failure becomes the usage status 2.
            return app.exit(e, m_out, m_err) == 0 ? 0 : 2;
        }
        return tool.Run();
    }
    // Gives the full path of name inside the temporary directory.
    std::string P(const std::string& name) const { return (m_dir / name).string(); }

    TempDir m_dir;
    std::ostringstream m_out, m_err;
};

}  // namespace

TEST_F(ImageToolTest, MergedSampleKeepsValidChecksumsAndShowsTheMergedIdentity) {
    ASSERT_EQ(Run({"sample", "eeprom", P("in.img"), "--words", "300", "--seed", "4"}), 0);
    ASSERT_EQ(Run({"info", P("in.img")}), 0);
    EXPECT_NE(m_out.str().find("Header checksum: stored"), std::string::npos);
    EXPECT_EQ(m_out.str().find("INVALID"), std::string::npos) << m_out.str();

    // The address is given in colon form; the later info output must show the same text, along
    // with N = 2, L = 48 for this sample.
    ASSERT_EQ(Run({"merge", P("in.img"), P("out.img"), "--address", "11:22:33:44:55:66", "--trim",
                   "1F", "--identity-root", kIdentity, "--encryption-root", kEncryption}),
              0)
        << m_err.str();
    ASSERT_EQ(Run({"info", P("out.img")}), 0);
    const std::string info = m_out.str();
    EXPECT_EQ(info.find("INVALID"), std::string::npos) << info;
    for (const std::string& line :
         std::vector<std::string>{"Bluetooth address: 11:22:33:44:55:66\n", "Crystal trim: 001F\n",
                                  std::string("Identity root: ") + kIdentity + "\n",
                                  std::string("Encryption root: ") + kEncryption + "\n",
                                  "Key section: N = 2, L = 48\n"}) {
        EXPECT_NE(info.find(line), std::string::npos) << line << info;
    }
}

TEST_F(ImageToolTest, BytesShowTheStreamOfEachMethod) {
    m_dir.Write("w.xuv", "// flash\n@000000 0102\n@000001 0304\n@000002 0506\n");
    ASSERT_EQ(Run({"bytes", P("w.xuv")}), 0);
    // By default each word comes out high byte first. Bootloader swaps the two bytes of each word,
    // so 0102 gives 02 01; vmupgrade keeps the default order.
    EXPECT_EQ(m_out.str(), std::string("\x01\x02\x03\x04\x05\x06"));
    ASSERT_EQ(Run({"bytes", P("w.xuv"), "--air", "bootloader"}), 0);
    EXPECT_EQ(m_out.str(), std::string("\x02\x01\x04\x03\x06\x05"));
    ASSERT_EQ(Run({"bytes", P("w.xuv"), "--air", "vmupgrade"}), 0);
    EXPECT_EQ(m_out.str(), std::string("\x01\x02\x03\x04\x05\x06"));

    // A raw image of odd length: the last byte of the last chunk stays where it is.
    m_dir.Write("odd.bin", std::string("\x01\x02\x03\x04\x05", 5));
    ASSERT_EQ(Run({"bytes", P("odd.bin"), "--air", "bootloader"}), 0);
    // Five bytes form two pairs, which are swapped, and a single 05 that stays last.
    EXPECT_EQ(m_out.str(), std::string("\x02\x01\x04\x03\x05", 5));
}

TEST_F(ImageToolTest, BadInputIsNamedAndLeavesNoOutput) {
    ASSERT_EQ(Run({"sample", "eeprom", P("in.img")}), 0);
    std::string cut = ReadFile(P("in.img"));
    // The cut image ends just before the "@000030" record, so merging it is refused even with
    // --force.
    cut.resize(cut.find("@000030"));
    m_dir.Write("cut.img", cut);
    // A file that no failing command may overwrite.
    m_dir.Write("existing.img", "keep me");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string mentions;
    } cases[] = {
        {{"info", P("missing.img")}, 1, "missing.img"},
        {{"merge", P("in.img"), P("new.img"), "--address", "11:22:33"}, 2, "--address"},
        {{"merge", P("in.img"), P("new.img"), "--address", "11:22:33:44:55:66", "--trim", "123"},
         2,
         "--trim"},
        {{"merge", P("in.img"), P("new.img"), "--address", "11:22:33:44:55:66", "--identity-root",
          "0011"},
         2,
         "--identity-root"},
        {{"merge", P("cut.img"), P("existing.img"), "--address", "11:22:33:44:55:66", "--force"},
         1,
         "refused"},
        {{"bytes", P("in.img"), "--air", "radio"}, 2, "radio"},
        {{"sample", "floppy", P("new.img")}, 2, "floppy"},
        {{"frobnicate"}, 2, ""},
    };
    // A missing file or a refused merge gives 1. A short address, a three-digit trim, a short
    // root, an unknown method, an unknown sample kind or an unknown command gives 2. The mentioned
    // text must appear on stderr, and an empty text matches anything.
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.args), c.status) << c.args[0];
        EXPECT_NE(m_err.str().find(c.mentions), std::string::npos) << m_err.str();
    }
    EXPECT_FALSE(std::filesystem::exists(P("new.img")));
    EXPECT_EQ(ReadFile(P("existing.img")), "keep me");
}

// A merge that would change nothing, or write over a file the operator did not ask to lose,
// is refused; nothing is written then.
TEST_F(ImageToolTest, MergeAndSampleRefuseWorkThatWritesNothingUsefulOrOverwrites) {
    ASSERT_EQ(Run({"sample", "eeprom", P("in.img")}), 0);
    ASSERT_EQ(Run({"sample", "flash", P("flash.xuv")}), 0);
    ASSERT_EQ(Run({"sample", "raw", P("raw.bin")}), 0);
    m_dir.Write("existing.img", "keep me");
    const std::string address = "11:22:33:44:55:66";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string mentions;
    } cases[] = {
        {{"merge", P("in.img"), P("new.img"), "--trim", "1F"}, 2, "needs --address"},
        {{"merge", P("in.img"), P("new.img")}, 2, "needs --address"},
        {{"merge", P("flash.xuv"), P("new.img"), "--address", address}, 1, "no key section"},
        {{"merge", P("raw.bin"), P("new.img"), "--address", address}, 1, "raw image"},
        {{"merge", P("in.img"), P("existing.img"), "--address", address}, 1, "--force"},
        {{"sample", "raw", P("existing.img")}, 1, "--force"},
        // IN itself, by its own name or another, even with --force.
        {{"merge", P("in.img"), P("in.img"), "--address", address, "--force"}, 1, "input image"},
        {{"merge", P("in.img"), P("sub/../in.img"), "--address", address, "--force"},
         1,
         "input image"},
    };
    // The sub directory must exist so that "sub/../in.img" names the input through another path.
    std::filesystem::create_directory(P("sub"));
    const std::string original = ReadFile(P("in.img"));
    for (const auto& c : cases) {
        // Every case has at least three arguments, so args[2] exists.
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        EXPECT_EQ(Run(c.args), c.status);
        EXPECT_NE(m_err.str().find(c.mentions), std::string::npos) << m_err.str();
    }
    EXPECT_FALSE(std::filesystem::exists(P("new.img")));
    EXPECT_EQ(ReadFile(P("existing.img")), "keep me");
    // No case, even a refused one that names in.img as OUT, may change the input.
    EXPECT_EQ(ReadFile(P("in.img")), original);

    // With --force an existing OUT is replaced.
    ASSERT_EQ(Run({"merge", P("in.img"), P("existing.img"), "--address", address, "--force"}), 0)
        << m_err.str();
    EXPECT_NE(ReadFile(P("existing.img")), "keep me");
    ASSERT_EQ(Run({"sample", "raw", P("existing.img"), "--words", "2", "--force"}), 0);
    // Two words give four bytes, two bytes per word.
    EXPECT_EQ(ReadFile(P("existing.img")).size(), 4u);
}

TEST_F(ImageToolTest, InfoGivesBytesAndTheMethodsTheImageSuits) {
    ASSERT_EQ(Run({"sample", "eeprom", P("eeprom.img"), "--words", "300"}), 0);
    ASSERT_EQ(Run({"sample", "flash", P("flash.xuv"), "--words", "64"}), 0);
    ASSERT_EQ(Run({"sample", "raw", P("raw.bin"), "--words", "5"}), 0);
    // Two words at addresses 0 and 5. The size counts up to the last address, (5 + 1) * 2 = 12
    // bytes, and the gap means the image suits neither method.
    m_dir.Write("gaps.xuv", "@000000 0102\n@000005 0304\n");
    const struct {
        const char* file;
        std::string size;
        std::string suits;
    } cases[] = {
        {"eeprom.img", "Size: 600 bytes (last word address 299)",
         "Suits: the bootloader method (an EEPROM image)"},
        {"flash.xuv", "Size: 128 bytes (last word address 63)",
         "Suits: the VM upgrade (a flash image without a key section)"},
        {"raw.bin", "Size: 10 bytes", "Suits: both methods (bootloader and VM upgrade)"},
        {"gaps.xuv", "Size: 12 bytes (last word address 5)", "Suits: neither method"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(Run({"info", P(c.file)}), 0);
        // The newline is appended so the size must end the line; for raw.bin no address part may
        // follow "10 bytes".
        EXPECT_NE(m_out.str().find(c.size + "\n"), std::string::npos) << m_out.str();
        EXPECT_NE(m_out.str().find(c.suits), std::string::npos) << m_out.str();
    }
}

TEST_F(ImageToolTest, BytesRefuseToWriteBinaryToATerminal) {
    ASSERT_EQ(Run({"sample", "raw", P("raw.bin"), "--words", "2"}), 0);
    // When stdout is a terminal, bytes is a usage error, and stdout stays empty.
    EXPECT_EQ(Run({"bytes", P("raw.bin")}, true), 2);
    EXPECT_TRUE(m_out.str().empty());
    EXPECT_NE(m_err.str().find("terminal"), std::string::npos);
}

TEST(IdentityText, ParsesTheOperatorsForms) {
    const auto address = IdentityText::ParseAddress("11:22:33:44:55:6f");
    ASSERT_TRUE(address);
    // The address bytes are stored in reverse: the last group comes first.
    EXPECT_EQ(*address, (std::array<uint8_t, 6>{0x6f, 0x55, 0x44, 0x33, 0x22, 0x11}));
    for (const char* bad : {"11:22:33:44:55", "11-22-33-44-55-66", "11:22:33:44:55:6g", ""}) {
        EXPECT_FALSE(IdentityText::ParseAddress(bad)) << bad;
    }
    // A trim takes an optional 0x and at most one byte's value; "100" is too large and "0x" has no
    // digits.
    EXPECT_EQ(IdentityText::ParseTrim("1F"), uint8_t{0x1F});
    EXPECT_EQ(IdentityText::ParseTrim("0x7"), uint8_t{0x07});
    for (const char* bad : {"", "100", "0x", "zz"}) EXPECT_FALSE(IdentityText::ParseTrim(bad));
    const auto root = IdentityText::ParseRoot("1234abcd0000000000000000000000ff");
    ASSERT_TRUE(root);
    // The 32 hex digits form 16 bytes, each four-digit group stored low byte first, so "1234"
    // gives 0x34 and then 0x12.
    EXPECT_EQ((*root)[0], 0x34);
    EXPECT_EQ((*root)[1], 0x12);
    EXPECT_EQ((*root)[2], 0xcd);
    EXPECT_EQ((*root)[3], 0xab);
    // The last group "00ff" puts 0xff at index 14 and 0x00 at index 15.
    EXPECT_EQ((*root)[14], 0xff);
    EXPECT_FALSE(IdentityText::ParseRoot("1234"));
}

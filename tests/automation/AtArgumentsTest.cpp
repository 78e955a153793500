/*
 * Checks how AT command text is split and read. SplitAtArguments shortens its string in place to
 * the command word and returns the comma-separated fields. ParseAtArgument reads the value an
 * AtArgumentKind needs from the leading fields, and gives nothing when a required field is
 * missing.
 */
#include <gtest/gtest.h>

#include "automation/AtArguments.h"

using namespace mirelo;

namespace {

struct SplitCase {
    std::string received;
    std::string commandWord;
    std::vector<std::string> fields;
};

TEST(SplitAtArguments, CutsTheArgumentAtCommasAndEndsTheTextAtTheFirstEquals) {
    const SplitCase cases[] = {
        {"AT+RESET", "AT+RESET", {}},
        {"AT+SCAN=", "AT+SCAN", {}},
        {"AT+SET_IMAGE=/a/b.img,3", "AT+SET_IMAGE", {"/a/b.img", "3"}},
        {"AT+X=,,a,,,b,", "AT+X", {"a", "b"}},  // runs of commas count as one
        {"AT+X=a=b,c", "AT+X", {"a"}},          // the argument ends at the next "="
        {"AT+X=1,2,3,4,5,6,7,8,9,10,11",
         "AT+X",
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},  // at most 10 fields
    };
    for (const auto& c : cases) {
        // A copy per case, since the split cuts the text itself down to the command word.
        std::string received = c.received;
        EXPECT_EQ(SplitAtArguments(received), c.fields) << c.received;
        EXPECT_EQ(received, c.commandWord);
    }
}

TEST(ParseAtArgument, ReadsEachKindFromTheFirstFields) {
    using Kind = AtArgumentKind;
    // Leading space is skipped and reading stops at the first non-digit, so " -42abc" gives -42; a
    // text with no leading digits gives 0.
    EXPECT_EQ(ParseAtArgument(Kind::Number, {" -42abc"})->number, -42);
    EXPECT_EQ(ParseAtArgument(Kind::Number, {"1\r\n"})->number, 1);
    EXPECT_EQ(ParseAtArgument(Kind::Number, {"x1"})->number, 0);
    // An overflowing value is clamped to INT32_MAX.
    EXPECT_EQ(ParseAtArgument(Kind::Number, {"99999999999999"})->number, INT32_MAX);
    EXPECT_EQ(ParseAtArgument(Kind::ShortText, {std::string(30, 'n')})->text, std::string(19, 'n'));
    const auto image = ParseAtArgument(Kind::Image, {std::string(600, 'p'), "7"});
    EXPECT_EQ(image->text, std::string(511, 'p'));
    EXPECT_EQ(image->number, 7);
    EXPECT_EQ(ParseAtArgument(Kind::Folder, {std::string(600, 'f')})->text.size(), 511u);
    EXPECT_TRUE(ParseAtArgument(Kind::None, {}).has_value());
    for (Kind needsOne : {Kind::Number, Kind::ShortText, Kind::Image, Kind::Folder}) {
        EXPECT_FALSE(ParseAtArgument(needsOne, {}).has_value());
    }
}

}  // namespace

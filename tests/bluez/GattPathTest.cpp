/*
 * Checks HandleOfPath and ParentOfPath against D-Bus object paths. A handle is read only from the
 * path's last element, which must be the exact prefix followed by four hex digits other than 0000.
 * A parent is the path cut before its last slash.
 */
#include <gtest/gtest.h>

#include <optional>

#include "bluez/GattPath.h"

using namespace mirelo::bluez;

namespace {

// One table row; an empty handle means the path must be refused.
struct Case {
    const char* path;
    const char* prefix;
    std::optional<uint16_t> handle;
};

// Case-insensitive hex but case-sensitive prefix: "/x/charAbCd" gives 0xABCD, while "/x/Char000d"
// is refused.
TEST(GattPathTest, ReadsTheHandleFromTheLastElementOnly) {
    const Case cases[] = {
        {"/org/bluez/hci0/dev_00_02_5B_00_00_01/service000c", "service", 0x000C},
        {"/org/bluez/hci0/dev_00_02_5B_00_00_01/service000c/char000d", "char", 0x000D},
        {"/org/bluez/hci0/dev_00_02_5B_00_00_01/service000c/char000d/desc000f", "desc", 0x000F},
        {"/x/serviceFFFF", "service", 0xFFFF},                 // upper-case hex
        {"/x/charAbCd", "char", 0xABCD},                       // mixed case
        {"char0010", "char", 0x0010},                          // no slash at all
        {"/x/service000c/char000d", "service", std::nullopt},  // another kind
        {"/x/char00d", "char", std::nullopt},                  // three digits
        {"/x/char0000d", "char", std::nullopt},                // five digits
        {"/x/char00g1", "char", std::nullopt},                 // not hex
        {"/x/char 00d", "char", std::nullopt},                 // a space
        {"/x/char-00d", "char", std::nullopt},                 // a sign
        {"/x/char0000", "char", std::nullopt},                 // handle 0 does not exist
        {"/x/Char000d", "char", std::nullopt},                 // the prefix is case-sensitive
        {"/x/", "char", std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the failing row's path in the failure output.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(HandleOfPath(c.path, c.prefix), c.handle);
    }
}

TEST(GattPathTest, ParentDropsTheLastElement) {
    EXPECT_EQ(ParentOfPath("/a/b/c"), "/a/b");
    // Only the root's element is dropped, which leaves an empty string rather than "/".
    EXPECT_EQ(ParentOfPath("/a"), "");
    EXPECT_EQ(ParentOfPath("a"), "");
}

}  // namespace

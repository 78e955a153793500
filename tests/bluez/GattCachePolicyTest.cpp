/*
 * Checks how the GATT Cache setting is read from bluetoothd's configuration text. It starts at the
 * Always default, and only an exact Cache key inside a [GATT] group with an exact lowercase value
 * changes it. A missing file also gives the default.
 */
#include <gtest/gtest.h>

#include "bluez/GattCachePolicy.h"
#include "support/TempDir.h"

using namespace mirelo::bluez;

namespace {

TEST(GattCachePolicyTest, ReadsTheCacheKeyAsBluetoothdDoes) {
    struct Case {
        const char* text;
        // The cases show the rules: keys are trimmed of spaces and CR, the last Cache line wins,
        // and a later unrecognised value brings back Always rather than keeping an earlier no.
        GattCache cache;
    } cases[] = {
        // Debian's file: the key is there, commented out.
        {"[General]\n#Name = BlueZ\n\n[GATT]\n# Default: always\n#Cache = always\n",
         GattCache::Always},
        {"", GattCache::Always},
        {"[GATT]\nCache = no\n", GattCache::No},
        {"[GATT]\nCache=yes\n", GattCache::Yes},
        {"[GATT]\r\n  Cache   =   no  \r\n", GattCache::No},
        {"[GATT]\nCache = no\nCache = always\n", GattCache::Always},  // the last one counts
        // Only the [GATT] group's key, and only its exact name and values.
        {"[General]\nCache = no\n", GattCache::Always},
        {"[GATT]\nKeySize = 16\n[Policy]\nCache = no\n", GattCache::Always},
        {"[GATT]\ncache = no\n", GattCache::Always},
        {"[GATT]\nCache = No\n", GattCache::Always},
        {"[GATT]\nCache = off\n", GattCache::Always},
        {"[GATT]\nCache = no\n[GATT]\nCache = maybe\n", GattCache::Always},
        {"[gatt]\nCache = no\n", GattCache::Always},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseGattCachePolicy(c.text), c.cache);
    }
}

TEST(GattCachePolicyTest, AFileThatCannotBeReadGivesTheDefault) {
    mirelo::test::TempDir dir;
    // A path with no file behind it gives Always instead of an error.
    EXPECT_EQ(ReadGattCachePolicy(dir / "missing.conf"), GattCache::Always);
    EXPECT_EQ(ReadGattCachePolicy(dir.Write("main.conf", "[GATT]\nCache = no\n")), GattCache::No);
    EXPECT_EQ(GattCacheText(GattCache::Yes), "yes");
}

}  // namespace

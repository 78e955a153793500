/*
 * Checks that PairingNames keeps one name per BLE address in a text file that a new instance reads
 * back. Lines it cannot use are skipped, and an empty path keeps the names in memory only.
 */
#include <gtest/gtest.h>

#include "bluez/PairingNames.h"
#include "support/TempDir.h"

using namespace mirelo;
using namespace mirelo::bluez;
using mirelo::test::TempDir;

namespace {

// Addresses that differ only in lap.
BleAddress Address(uint32_t lap) {
    BleAddress address;
    address.nap = 0x0002;
    address.uap = 0x5b;
    address.lap = lap;
    return address;
}

TEST(PairingNamesTest, KeepsNamesAcrossRuns) {
    TempDir dir;
    const auto file = dir / "data" / "bluez-names.txt";  // the directory is made when needed
    {
        // This instance ends before a second one opens the same file, so the names must come back
        // through the file alone.
        PairingNames names(file);
        names.Put(Address(1), "Tag one");
        names.Put(Address(2), "Two\nlines\r");
        names.Put(Address(3), "Gone soon");
        names.Remove(Address(3));
    }
    PairingNames names(file);
    EXPECT_EQ(names.Find(Address(1)), "Tag one");
    // Each line-break character became one space: "Two\nlines\r" reads back as "Two lines ".
    EXPECT_EQ(names.Find(Address(2)), "Two lines ");  // one line per device in the file
    EXPECT_FALSE(names.Find(Address(3)));
    BleAddress random = Address(1);
    random.type = 1;
    EXPECT_EQ(names.Find(random), "Tag one");  // the address type does not tell devices apart
}

TEST(PairingNamesTest, SkipsLinesOfAnotherFormAndLivesInMemoryWithoutAFile) {
    TempDir dir;
    const auto file =
        dir.Write("names.txt", "00:02:5b:00:00:01 Good\nnot-an-address Bad\n00:02:5b:00:00:02\n\n");
    PairingNames names(file);
    EXPECT_EQ(names.Find(Address(1)), "Good");
    EXPECT_FALSE(names.Find(Address(2)));

    // An empty path: nothing is read from or written to a file.
    PairingNames memory({});
    memory.Put(Address(1), "Only here");
    EXPECT_EQ(memory.Find(Address(1)), "Only here");
    EXPECT_EQ(PairingNames({}).Find(Address(1)), std::nullopt);
}

}  // namespace

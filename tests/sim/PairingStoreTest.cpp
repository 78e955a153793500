// The pairing store's file: what it writes it reads back, and damage costs only what is
// damaged.

#include <gtest/gtest.h>

#include "core/BleAddress.h"
#include "sim/PairingStore.h"
#include "support/TempDir.h"

using namespace mirelo;
using namespace mirelo::sim;
using mirelo::test::ReadFile;
using mirelo::test::TempDir;

namespace {

// Builds a record from address text, name and appearance; a bad address fails the test at once
// instead of yielding an empty address.
PairedDeviceRecord Record(const char* address, const char* name, uint16_t appearance) {
    PairedDeviceRecord record;
    EXPECT_TRUE(ParseAddressText(address, record.address));
    record.SetName(name);
    record.appearance = appearance;
    return record;
}

}  // namespace

TEST(PairingStoreTest, ReadsBackWhatItWrote) {
    TempDir dir;
    const auto file = dir / "store" / "pairings.json";  // the folder is made when needed
    {
        // The store lives in its own scope, so it is gone before a second store opens the same
        // file and only what reached the file is read back.
        PairingStore store(file);
        PairedDeviceRecord keyboard = Record("00:02:5b:00:d3:01", "Keyboard", 961);
        // Address type 1, to check that it is stored and read back, not just the address text.
        keyboard.address.type = 1;
        store.Put(keyboard);
        store.Put(Record("00:02:5b:00:a5:a5", "Tag", 0));
        store.Put(Record("00:02:5b:00:a5:a5", "Tag again", 0));  // replaces
    }
    const PairingStore store(file);
    // Two records, not three: the record for an address already stored replaces it and keeps its
    // place, so "Tag again" is second, after the keyboard.
    ASSERT_EQ(store.Records().size(), 2u);
    EXPECT_EQ(AddressToText(store.Records()[0].address), "00:02:5b:00:d3:01");
    EXPECT_EQ(store.Records()[0].address.type, 1);
    EXPECT_EQ(store.Records()[0].Name(), "Keyboard");
    EXPECT_EQ(store.Records()[0].appearance, 961);
    EXPECT_EQ(store.Records()[1].Name(), "Tag again");
}

// Each case is a damaged file and how many records survive it: text that is not JSON and a
// pairings value that is not a list keep none, and in the list the entry with a bad address and
// the bare 7 are dropped.
TEST(PairingStoreTest, ADamagedFileCostsOnlyWhatIsDamaged) {
    TempDir dir;
    const struct {
        const char* content;
        size_t records;
    } cases[] = {
        {"not json", 0},
        {R"({"pairings": 5})", 0},
        {R"({"pairings": [{"address": "zz"}, 7,
                          {"address": "00:02:5b:00:a5:a5", "name": 3, "appearance": "x",
                           "addressType": 300}]})",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        const auto file = dir.Write("pairings.json", c.content);
        PairingStore store(file);
        ASSERT_EQ(store.Records().size(), c.records);
        // The surviving entry had a name, appearance and address type of the wrong kind or out of
        // range (300); each falls back to empty or 0 while the record is kept.
        if (c.records) {
            EXPECT_EQ(store.Records()[0].Name(), "");
            EXPECT_EQ(store.Records()[0].appearance, 0);
            EXPECT_EQ(store.Records()[0].address.type, 0);
        }
        // The next change writes a whole file again.
        store.Put(Record("00:02:5b:00:00:01", "New", 0));
        // A new store over the same file finds the surviving records plus the new one, so the
        // damaged parts are gone from the file.
        EXPECT_EQ(PairingStore(file).Records().size(), c.records + 1);
    }
    // After all the writes no pairings.json.new is left beside the file.
    EXPECT_FALSE(std::filesystem::exists(dir / "pairings.json.new"));
    EXPECT_NE(ReadFile(dir / "pairings.json").find("\"New\""), std::string::npos);
}

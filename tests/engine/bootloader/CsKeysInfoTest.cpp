// The key database: lookups over the project's database file, and files it refuses.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/EventBus.h"
#include "core/ManualEventLoop.h"
#include "engine/bootloader/CsKeysInfo.h"
#include "engine/bootloader/KeyDatabasePath.h"
#include "support/TempDir.h"

namespace mirelo::test {
namespace {

// One expected key: within the given version, the name maps to the id, and the id maps back to the
// same name with its offset and length.
struct KeyCase {
    uint16_t version;
    const char* name;
    uint16_t id;
    uint16_t offset;
    uint16_t length;
};

// Every lookup depends on SetInterestedVersion. For example, bdaddr sits at offset 1 in version 1
// but at offset 11 in version 2.
TEST(CsKeysInfoTest, FindsEachIdentityKeyOfEachVersionOfTheProjectDatabase) {
    CCsKeysInfo keys;
    ASSERT_EQ(keys.LoadDatabase(KeyDatabasePath()), CsKeyResult::Ok);
    for (const KeyCase& c : std::vector<KeyCase>{{1, "bdaddr", 2, 1, 3},
                                                 {1, "crystal_ftrim", 3, 4, 1},
                                                 {1, "encryption_root", 7, 13, 8},
                                                 {2, "bdaddr", 2, 11, 3},
                                                 {2, "identity_root", 6, 16, 8},
                                                 {3, "crystal_ftrim", 3, 5, 1},
                                                 {3, "encryption_root", 7, 30, 8}}) {
        SCOPED_TRACE(std::to_string(c.version) + " " + c.name);
        EXPECT_EQ(keys.SetInterestedVersion(c.version), CsKeyResult::Ok);
        uint16_t id = 0;
        EXPECT_EQ(keys.KeyIdFromName(c.name, id), CsKeyResult::Ok);
        EXPECT_EQ(id, c.id);
        CsKeyStruct details;
        EXPECT_EQ(keys.KeyDetailsFromId(id, details), CsKeyResult::Ok);
        EXPECT_EQ(details.name, c.name);
        EXPECT_EQ(details.offset, c.offset);
        EXPECT_EQ(details.length, c.length);
    }
}

// Until a known version is chosen, lookups answer UnknownVersion. Failed lookups leave id and
// details untouched, as the zeros checked at the end show.
TEST(CsKeysInfoTest, AnUnknownVersionOrKeyLeavesIdAndDetailsAlone) {
    CCsKeysInfo keys;
    ASSERT_EQ(keys.LoadDatabase(KeyDatabasePath()), CsKeyResult::Ok);
    uint16_t id = 0;
    CsKeyStruct details;

    EXPECT_EQ(keys.KeyIdFromName("bdaddr", id), CsKeyResult::UnknownVersion);  // none chosen yet
    EXPECT_EQ(keys.SetInterestedVersion(9), CsKeyResult::UnknownVersion);
    EXPECT_EQ(keys.KeyIdFromName("bdaddr", id), CsKeyResult::UnknownVersion);
    EXPECT_EQ(keys.KeyDetailsFromId(2, details), CsKeyResult::UnknownVersion);

    ASSERT_EQ(keys.SetInterestedVersion(1), CsKeyResult::Ok);
    EXPECT_EQ(keys.KeyIdFromName("tx_power", id), CsKeyResult::NotFound);  // only from version 2
    EXPECT_EQ(keys.KeyDetailsFromId(0, details), CsKeyResult::NotFound);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(details.offset, 0);
    EXPECT_EQ(details.length, 0);
}

// A bad database file and the result LoadDatabase must give for it.
struct BadFile {
    const char* what;
    const char* content;  // nullptr: no file at all
    CsKeyResult result;
};

// Each case either writes its literal content or a generated database that wraps its key blocks.
// The rejected files cover id 0, a missing length, an offset of 70000 (beyond 16 bits), a repeated
// version and a repeated name.
TEST(CsKeysInfoTest, AMissingOrMalformedDatabaseIsEmptyAndWarnedAboutOnceWithItsPath) {
    const char* good =
        R"(<keyblock version="1"><key name="bdaddr" id="2" offset="1" length="3"/></keyblock>)";
    const auto database = [&](const std::string& blocks) {
        return "<?xml version=\"1.0\"?><keydatabase>" + blocks + "</keydatabase>";
    };
    const std::vector<std::pair<BadFile, std::string>> cases = {
        {{"missing", nullptr, CsKeyResult::FileError}, ""},
        {{"not XML", "<keydatabase><keyblock", CsKeyResult::FormatError}, ""},
        {{"other root", "<keys/>", CsKeyResult::FormatError}, ""},
        {{"no key blocks", nullptr, CsKeyResult::FormatError}, database("")},
        {{"id 0", nullptr, CsKeyResult::FormatError},
         database(
             R"(<keyblock version="1"><key name="bdaddr" id="0" offset="1" length="3"/></keyblock>)")},
        {{"length missing", nullptr, CsKeyResult::FormatError},
         database(R"(<keyblock version="1"><key name="bdaddr" id="2" offset="1"/></keyblock>)")},
        {{"offset out of range", nullptr, CsKeyResult::FormatError},
         database(
             R"(<keyblock version="1"><key name="bdaddr" id="2" offset="70000" length="3"/></keyblock>)")},
        {{"version twice", nullptr, CsKeyResult::FormatError}, database(std::string(good) + good)},
        {{"name twice", nullptr, CsKeyResult::FormatError},
         database(
             R"(<keyblock version="1"><key name="bdaddr" id="2" offset="1" length="3"/><key name="bdaddr" id="3" offset="4" length="1"/></keyblock>)")},
    };
    TempDir dir;
    ManualEventLoop loop;
    for (const auto& [bad, generated] : cases) {
        SCOPED_TRACE(bad.what);
        const auto path = dir / "cskey_db.xml";
        // The previous case's file is removed first so that it cannot carry over, and a case with
        // no content finds no file at all.
        std::filesystem::remove(path);
        if (bad.content) dir.Write("cskey_db.xml", bad.content);
        if (!generated.empty()) dir.Write("cskey_db.xml", generated);

        std::vector<LogRecord> logs;
        // The target is set per case so that logs holds only this case's warnings, and it is
        // cleared after the loop has run.
        SetNotifyTarget(loop, [&](NotifyRecord& record) {
            if (auto* log = std::get_if<LogRecord>(&record)) logs.push_back(*log);
        });
        CCsKeysInfo keys;
        EXPECT_EQ(keys.LoadDatabase(path.string()), bad.result);
        uint16_t id = 0;
        // Only the outcome of the lookup matters here: a failed load leaves no keys, so id stays
        // 0.
        keys.SetInterestedVersion(1);
        keys.KeyIdFromName("bdaddr", id);
        EXPECT_EQ(id, 0);
        loop.RunUntilIdle();
        ClearNotifyTarget();
        // Exactly one warning must be posted, and its text must contain the path.
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].level, LOG_WARNING);
        EXPECT_NE(logs[0].text.find(path.string()), std::string::npos) << logs[0].text;
    }
}

// A failed reload discards the keys loaded earlier instead of keeping them.
TEST(CsKeysInfoTest, ReloadingAMalformedFileEmptiesAWorkingDatabase) {
    CCsKeysInfo keys;
    ASSERT_EQ(keys.LoadDatabase(KeyDatabasePath()), CsKeyResult::Ok);
    TempDir dir;
    EXPECT_EQ(keys.LoadDatabase(dir.Write("bad.xml", "<keys/>").string()),
              CsKeyResult::FormatError);
    EXPECT_EQ(keys.SetInterestedVersion(1), CsKeyResult::UnknownVersion);
}

// Runs in `dir` as the current directory and returns to the old one.
class InDirectory {
public:
    // The old directory is saved before the change so the destructor can restore it when the scope
    // ends, including after a failed ASSERT returns early.
    explicit InDirectory(const std::filesystem::path& dir)
        : m_old(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InDirectory() { std::filesystem::current_path(m_old); }

private:
    std::filesystem::path m_old;
};

// The search order is traced from the run directory. With no file anywhere, the path next to the
// executable is chosen, found through /proc/self/exe. A file in the current directory wins over
// that, and ../tools/bin wins over both. The files are empty because only their existence is
// checked.
TEST(CsKeysInfoTest, TheDatabaseIsLookedForInToolsBinThenHereThenNextToTheExecutable) {
    TempDir dir;
    std::filesystem::create_directories(dir / "tools/bin");
    std::filesystem::create_directories(dir / "run");
    InDirectory here(dir / "run");

    const auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    EXPECT_EQ(CCsKeysInfo::DefaultDatabasePath(), beside / "cskey_db.xml");
    dir.Write("run/cskey_db.xml", "");
    EXPECT_EQ(CCsKeysInfo::DefaultDatabasePath(), "cskey_db.xml");
    dir.Write("tools/bin/cskey_db.xml", "");
    EXPECT_EQ(CCsKeysInfo::DefaultDatabasePath(), "../tools/bin/cskey_db.xml");
}

}  // namespace
}  // namespace mirelo::test

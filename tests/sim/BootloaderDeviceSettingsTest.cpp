/*
 * Tests BootloaderDevice::ParseSettings, which turns one fleet entry (a JSON object) plus a radio
 * address into BootloaderSettings. It also tests the key database and the checksum and challenge
 * helpers that ParseSettings relies on. Every settings test goes through the local Parse helper,
 * so all cases share one address. The refusal test checks only the start of each error message, so
 * the field path named there is what callers can rely on. The key database tests load either the
 * repository's XML file or small broken files written to a temporary directory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "sim/BootloaderChallenge.h"
#include "sim/BootloaderDeviceTest.h"
#include "sim/BootloaderImageCheck.h"

using namespace mirelo;
using namespace mirelo::sim;
using namespace mirelo::sim::test;
using nlohmann::json;

namespace {

// Same value as the fixture's kAddress, so settings parsed here match the devices the fixture
// builds.
constexpr BleAddress kAddress{0, 0, 0x0002, 0x5b, {0, 0, 0}, 0x00a5a5};  // 00:02:5b:00:a5:a5

// Parses `entry` against the fixed address; returns false and fills `error` when a field is
// refused.
bool Parse(const json& entry, BootloaderSettings& settings, std::string& error) {
    return BootloaderDevice::ParseSettings(entry, kAddress, settings, error);
}

}  // namespace

// An empty entry takes every default, and the identity is derived from the address rather than
// read from the entry.
TEST(BootloaderDeviceSettingsTest, DerivesTheIdentityFromTheAddressWhenNoneIsGiven) {
    BootloaderSettings settings, again, other;
    std::string error;
    ASSERT_TRUE(Parse(json::object(), settings, error)) << error;
    EXPECT_EQ(settings.identity.address,
              (std::array<uint8_t, 6>{0xa5, 0xa5, 0x00, 0x5b, 0x02, 0x00}));
    ASSERT_TRUE(Parse(json::object(), again, error));
    // The derivation is deterministic: parsing the same address twice gives the same identity
    // root.
    EXPECT_EQ(again.identity.identityRoot, settings.identity.identityRoot) << "the same each time";
    EXPECT_NE(settings.identity.identityRoot, settings.identity.encryptionRoot);
    BleAddress address = kAddress;
    // Flipping the low bit of lap changes the address by one bit, and that alone must give a
    // different identity root.
    address.lap ^= 1;
    ASSERT_TRUE(BootloaderDevice::ParseSettings(json::object(), address, other, error));
    EXPECT_NE(other.identity.identityRoot, settings.identity.identityRoot);

    // The other defaults.
    EXPECT_EQ(settings.keyAccess, BootloaderSettings::KeyAccess::Request);
    EXPECT_EQ(settings.startMode, BootloaderSettings::Mode::Application);
    EXPECT_FALSE(settings.challengeKey);
    EXPECT_FALSE(settings.expectsEeprom);
    EXPECT_FALSE(settings.faults.refuseWrite);
}

TEST(BootloaderDeviceSettingsTest, ReadsEveryField) {
    // Sets every field ParseSettings reads, each to a value other than its default, so a field
    // that is silently ignored shows up as a failed expectation below.
    const json entry = {
        {"name", "a device"},  // a common field: left to the fleet loader
        {"identity",
         {{"address", "11:22:33:44:55:66"},
          {"crystalTrim", 255},
          {"identityRoot", "00112233445566778899AABBCCDDEEFF"},
          {"encryptionRoot", "ffeeddccbbaa99887766554433221100"}}},
        {"keyAccess", "keyblock"},
        {"keyBlockVersion", 2},
        {"keyDatabase", RepositoryKeyDatabase().string()},
        {"startMode", "bootloader"},
        {"otaVersion", 3},
        {"bootloaderOtaVersion", 4},
        {"appPosition", 2},
        {"batteryLevel", 0},
        {"challengeKey", "000102030405060708090a0b0c0d0e0f"},
        {"expectsEeprom", true},
        {"faults",
         {{"batteryLow", "complete"},
          {"refuseWrite", {{"step", "data"}, {"status", 129}, {"offset", 400}}},
          {"wrongLength", {{"value", "challenge"}, {"length", 15}}},
          {"dropLink", {{"step", "readIdentity"}}},
          {"noAnswer", {{"step", "data"}, {"offset", 20}}},
          {"noRestart", true},
          {"noReconnect", true},
          {"slowMs", 250},
          {"transferStatus", {{"status", 6}, {"offset", 100}}}}},
    };
    BootloaderSettings s;
    std::string error;
    ASSERT_TRUE(Parse(entry, s, error)) << error;
    // As with the derived address, the text "11:22:33:44:55:66" is stored low byte first.
    EXPECT_EQ(s.identity.address, (std::array<uint8_t, 6>{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(s.identity.crystalTrim, 255);
    // Each 32-digit root becomes eight 16-bit words taken four digits at a time, first digits
    // first, so "0011..." gives 0x0011 as word 0; upper- and lower-case hex are both accepted.
    EXPECT_EQ(s.identity.identityRoot, (std::array<uint16_t, 8>{0x0011, 0x2233, 0x4455, 0x6677,
                                                                0x8899, 0xaabb, 0xccdd, 0xeeff}));
    // The last four digits of "ffee...1100" give the last word, 0x1100.
    EXPECT_EQ(s.identity.encryptionRoot[7], 0x1100);
    EXPECT_EQ(s.keyAccess, BootloaderSettings::KeyAccess::KeyBlock);
    EXPECT_EQ(s.keyBlockVersion, 2);
    // With keyAccess "keyblock", the layout for keyBlockVersion is looked up in keyDatabase and
    // copied into the settings.
    EXPECT_FALSE(s.keyLayout.empty()) << "the layout of version 2";
    EXPECT_EQ(s.startMode, BootloaderSettings::Mode::Bootloader);
    EXPECT_EQ(s.otaVersion, 3);
    EXPECT_EQ(s.bootloaderOtaVersion, 4);
    EXPECT_EQ(s.appPosition, 2);
    EXPECT_EQ(s.batteryLevel, 0);
    ASSERT_TRUE(s.challengeKey);
    // challengeKey holds 16 bytes; the last pair of digits, "0f", becomes byte 15.
    EXPECT_EQ((*s.challengeKey)[15], 0x0f);
    EXPECT_TRUE(s.expectsEeprom);
    const BootloaderFaults& f = s.faults;
    EXPECT_EQ(f.batteryLow, BootloaderFaults::BatteryLow::Complete);
    ASSERT_TRUE(f.refuseWrite);
    // refuseWrite matches on a step plus, for "data", a byte offset, and answers the matching
    // write with the given status.
    EXPECT_EQ(f.refuseWrite->match.step, BootloaderStep::Data);
    EXPECT_EQ(f.refuseWrite->match.offset, 400u);
    EXPECT_EQ(f.refuseWrite->status, 129);
    ASSERT_TRUE(f.wrongLength);
    EXPECT_EQ(f.wrongLength->value, BootloaderValue::Challenge);
    EXPECT_EQ(f.wrongLength->length, 15);
    ASSERT_TRUE(f.dropLink);
    EXPECT_EQ(f.dropLink->step, BootloaderStep::ReadIdentity);
    ASSERT_TRUE(f.noAnswer);
    EXPECT_EQ(f.noAnswer->offset, 20u);
    EXPECT_TRUE(f.noRestart);
    EXPECT_TRUE(f.noReconnect);
    EXPECT_EQ(f.slowMs, 250u);
    ASSERT_TRUE(f.transferStatus);
    EXPECT_EQ(f.transferStatus->status, 6);
    EXPECT_EQ(f.transferStatus->offset, 100u);
}

// Each case breaks one field. Parsing must fail, and the error must start with the dotted path of
// that field, followed by the expected wording where one is given.
TEST(BootloaderDeviceSettingsTest, RefusesAMalformedFieldAndNamesIt) {
    const std::string database = RepositoryKeyDatabase().string();
    const std::pair<json, std::string> cases[] = {
        {{{"identity", 3}}, "identity: expected an object"},
        {{{"identity", {{"address", "11:22:33:44:55"}}}}, "identity.address: "},
        {{{"identity", {{"address", "11-22-33-44-55-66"}}}}, "identity.address: "},
        {{{"identity", {{"address", "11:22:33:44:55:6g"}}}}, "identity.address: "},
        {{{"identity", {{"crystalTrim", 256}}}},
         "identity.crystalTrim: expected a whole number from 0 to 255"},
        {{{"identity", {{"identityRoot", "0011"}}}}, "identity.identityRoot: "},
        {{{"identity", {{"encryptionRoot", 7}}}}, "identity.encryptionRoot: "},
        {{{"keyAccess", "both"}}, R"(keyAccess: expected one of "request", "keyblock")"},
        {{{"keyBlockVersion", -1}}, "keyBlockVersion: "},
        {{{"keyAccess", "keyblock"}, {"keyBlockVersion", 9}, {"keyDatabase", database}},
         "keyBlockVersion: version 9 is not in "},
        {{{"keyAccess", "keyblock"}, {"keyDatabase", "/nonexistent/cskey_db.xml"}},
         "keyDatabase: "},
        {{{"startMode", "sleeping"}}, "startMode: "},
        {{{"otaVersion", 1.5}}, "otaVersion: "},
        {{{"appPosition", 256}}, "appPosition: "},
        {{{"batteryLevel", 101}}, "batteryLevel: expected a whole number from 0 to 100"},
        {{{"challengeKey", "00"}}, "challengeKey: expected 32 hex digits or null"},
        {{{"expectsEeprom", "yes"}}, "expectsEeprom: expected true or false"},
        {{{"faults", json::array()}}, "faults: expected an object"},
        {{{"faults", {{"batteryLow", "level"}}}}, "faults.batteryLow: "},
        {{{"faults", {{"refuseWrite", 3}}}}, "faults.refuseWrite: expected an object"},
        {{{"faults", {{"refuseWrite", {{"step", "readVersion"}, {"status", 1}}}}}},
         "faults.refuseWrite.step: not a write"},
        {{{"faults", {{"refuseWrite", {{"step", "data"}}}}}}, "faults.refuseWrite.status: missing"},
        {{{"faults", {{"refuseWrite", {{"step", "data"}, {"status", 0}}}}}},
         "faults.refuseWrite.status: "},
        {{{"faults", {{"dropLink", {{"step", "start"}, {"offset", 4}}}}}},
         R"(faults.dropLink.offset: only the step "data" has an offset)"},
        {{{"faults", {{"noAnswer", {{"offset", 4}}}}}}, "faults.noAnswer.step: missing"},
        {{{"faults", {{"noAnswer", {{"step", "nap"}}}}}}, "faults.noAnswer.step: expected one of"},
        {{{"faults", {{"wrongLength", {{"value", "address"}, {"length", 300}}}}}},
         "faults.wrongLength.length: "},
        {{{"faults", {{"wrongLength", {{"value", "name"}, {"length", 3}}}}}},
         "faults.wrongLength.value: "},
        {{{"faults", {{"noRestart", 1}}}}, "faults.noRestart: "},
        {{{"faults", {{"slowMs", -5}}}}, "faults.slowMs: "},
        {{{"faults", {{"transferStatus", {{"offset", 4}}}}}},
         "faults.transferStatus.status: missing"},
    };
    for (const auto& [entry, expected] : cases) {
        // The dumped entry appears in any failure, showing which case broke.
        SCOPED_TRACE(entry.dump());
        BootloaderSettings settings;
        std::string error;
        EXPECT_FALSE(Parse(entry, settings, error));
        // rfind with position 0 only matches at the start, so this checks that the error begins
        // with `expected`; cases that give only the path leave the rest of the message free.
        EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
    }
}

// Loads the repository's key database and checks versions 1 to 3. No two keys of a version may
// share a word, a key name must keep the same id across versions, and the four identity keys must
// be present.
TEST(BootloaderDeviceSettingsTest, TheKeyDatabaseListsTheIdentityKeysOfEachVersion) {
    SimKeyDatabase database;
    std::string error;
    ASSERT_TRUE(database.Load(RepositoryKeyDatabase(), error)) << error;
    std::map<std::string, uint16_t> ids;
    for (const uint16_t version : {1, 2, 3}) {
        SCOPED_TRACE(version);
        const auto* keys = database.Keys(version);
        ASSERT_NE(keys, nullptr);
        std::vector<bool> used;
        std::set<std::string> names;
        for (const SimKey& key : *keys) {
            names.insert(key.name);
            // emplace keeps the first id seen for a name, so a later version giving that name
            // another id fails the next check.
            const auto [known, fresh] = ids.emplace(key.name, key.id);
            EXPECT_EQ(known->second, key.id) << key.name << ": one id in every version";
            // The vector grows to cover the key's last word; `used` marks each word already taken
            // by an earlier key in this version.
            used.resize(std::max<size_t>(used.size(), key.offset + key.length));
            for (size_t w = key.offset; w < size_t{key.offset} + key.length; ++w) {
                EXPECT_FALSE(used[w]) << key.name << " overlaps another key at word " << w;
                used[w] = true;
            }
        }
        for (const char* name : {"bdaddr", "crystal_ftrim", "identity_root", "encryption_root"}) {
            EXPECT_EQ(names.count(name), 1u) << name;
        }
    }
    // Only versions 1 to 3 exist; an unknown version gives null rather than an empty list.
    EXPECT_EQ(database.Keys(4), nullptr);
}

TEST(BootloaderDeviceSettingsTest, RefusesAMalformedKeyDatabase) {
    // Each file breaks one rule. The cases are: cut off mid-tag, no keyblock, a keyblock without a
    // version, a version given twice, a key without a length, a negative offset, a key without a
    // name, and an id of 0.
    const std::string cases[] = {
        "<keydatabase><keyblock version='1'><key name='bdaddr' id='2' offset='1'",
        "<keydatabase/>",
        "<keydatabase><keyblock><key name='bdaddr' id='2' offset='1' length='3'/></keyblock>"
        "</keydatabase>",
        "<keydatabase><keyblock version='1'/><keyblock version='1'/></keydatabase>",
        "<keydatabase><keyblock version='1'><key name='bdaddr' id='2' offset='1'/></keyblock>"
        "</keydatabase>",
        "<keydatabase><keyblock version='1'><key name='bdaddr' id='2' offset='-1' length='3'/>"
        "</keyblock></keydatabase>",
        "<keydatabase><keyblock version='1'><key id='2' offset='1' length='3'/></keyblock>"
        "</keydatabase>",
        "<keydatabase><keyblock version='1'><key name='bdaddr' id='0' offset='1' length='3'/>"
        "</keyblock></keydatabase>",
    };
    // Each case rewrites the same file name in one temporary directory.
    mirelo::test::TempDir dir;
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        SimKeyDatabase database;
        std::string error;
        EXPECT_FALSE(database.Load(dir.Write("cskey_db.xml", text), error));
        EXPECT_FALSE(error.empty());
        // A failed load must leave no version behind, not even a version read before the error was
        // found.
        EXPECT_EQ(database.Keys(1), nullptr);
    }
}

TEST(BootloaderDeviceSettingsTest, ComputesTheImageChecksumAndTheChallengeAnswer) {
    const char* text = "123456789";
    // Two fixed inputs pin the checksum: plain ASCII text here, and below two words in the byte
    // order the image uses.
    EXPECT_EQ(
        BootloaderImageCheck::Crc({reinterpret_cast<const uint8_t*>(text), std::strlen(text)}),
        0xBCDD);
    const uint8_t words[] = {0x34, 0x12, 0xCD, 0xAB};  // 0x1234, 0xABCD, low byte first
    // The checksum runs over the bytes as stored, so the same two words written high byte first
    // would give a different value.
    EXPECT_EQ(BootloaderImageCheck::Crc(words), 0xDD58);

    // The AES-128 example block of the standard.
    const BootloaderChallenge::Block key = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                            0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    const BootloaderChallenge::Block plain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    const BootloaderChallenge::Block cipher = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                               0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
    // Encrypt takes one 16-byte key and one 16-byte block and must return exactly this block, so
    // any change in key handling or byte order shows here.
    EXPECT_EQ(BootloaderChallenge::Encrypt(key, plain), cipher);
}

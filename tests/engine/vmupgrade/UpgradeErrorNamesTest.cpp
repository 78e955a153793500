/*
 * Checks the upgrade error-name lookup against named codes and codes without a name, and checks
 * that the name table is strictly ascending and holds exactly 54 distinct codes.
 */
#include "engine/vmupgrade/UpgradeErrorNames.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(UpgradeErrorNames, LooksUpNamedAndUnnamedCodes) {
    const std::pair<int32_t, std::string> cases[] = {
        {0x21, "ERROR_BATTERY_LOW"},
        {0x81, "WARN_SYNC_ID_IS_DIFFERENT"},
        {0, "SUCCESS"},
        {0x1D, "ERROR_APP_NOT_READY"},
        {0x6B, "ERROR_INTERNAL_ERROR_7"},
        {2, "UNKNOWN"},
        {0x37, "UNKNOWN"},
        {0x82, "UNKNOWN"},
        {0xFFFF, "UNKNOWN"},
        {-1, "UNKNOWN"},
        {0x121, "UNKNOWN"},  // a whole-number compare: no truncation to 8 bits
    };
    for (const auto& [code, name] : cases) {
        EXPECT_EQ(LookupUpgradeErrorName(code), name) << "code " << code;
    }
}

TEST(UpgradeErrorNames, TableHasUniqueCodesInAscendingOrder) {
    std::set<int32_t> seen;
    // Starting at -1 lets a first entry with code 0 pass the strictly-greater check; any negative
    // code in the table would fail it.
    int32_t previous = -1;
    for (const auto& entry : mirelo::UpgradeErrorNames) {
        EXPECT_GT(entry.code, previous);
        EXPECT_TRUE(seen.insert(entry.code).second);
        previous = entry.code;
    }
    EXPECT_EQ(seen.size(), 54u);
}

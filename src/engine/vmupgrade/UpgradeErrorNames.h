#pragma once

#include <cstdint>

namespace mirelo {

struct UpgradeErrorName {
    int32_t code;
    const char* name;
};

// The names of the error and warning codes a device reports during a VM upgrade.
extern const UpgradeErrorName UpgradeErrorNames[54];

}  // namespace mirelo

// The name of `code`, or "UNKNOWN" when the table has none; the whole number is compared.
const char* LookupUpgradeErrorName(int32_t code);

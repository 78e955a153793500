#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/DialogModel.h"

namespace mirelo {

// Finds the device list rows a command line's device text means: the address in any letter
// case (tools print addresses in capitals), or the name exactly.
class DeviceMatch {
public:
    // The rows that match, one per device address, in list order.
    static std::vector<size_t> Rows(const std::vector<DeviceRow>& rows, const std::string& text);
    // "name (address)" of a row, or the address alone for a device without a name.
    static std::string Describe(const DeviceRow& row);
};

}  // namespace mirelo

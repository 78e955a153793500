#include "ble/PairedDeviceRecord.h"

#include <cstring>

namespace mirelo {

std::string PairedDeviceRecord::Name() const {
    return std::string(name, strnlen(name, kNameBytes));
}

void PairedDeviceRecord::SetName(std::string_view utf8) {
    size_t length = utf8.size();
    if (length > kNameBytes - 1) {
        length = kNameBytes - 1;
        // Back off over continuation bytes so that no character is split.
        while (length > 0 && (static_cast<uint8_t>(utf8[length]) & 0xC0) == 0x80) --length;
    }
    std::memset(name, 0, sizeof name);
    std::memcpy(name, utf8.data(), length);
}

}  // namespace mirelo

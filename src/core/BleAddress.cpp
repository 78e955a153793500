#include "core/BleAddress.h"

#include <cstdio>

namespace mirelo {

bool SameDevice(const BleAddress& a, const BleAddress& b) {
    return a.lap == b.lap && a.uap == b.uap && a.nap == b.nap;
}

std::string AddressToText(const BleAddress& address) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", (address.nap >> 8) & 0xFF,
                  address.nap & 0xFF, address.uap, (address.lap >> 16) & 0xFF,
                  (address.lap >> 8) & 0xFF, address.lap & 0xFF);
    return text;
}

std::string RawAddressToText(const uint8_t bytes[6]) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[5], bytes[4], bytes[3],
                  bytes[2], bytes[1], bytes[0]);
    return text;
}

}  // namespace mirelo

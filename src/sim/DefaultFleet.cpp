// The fleet the simulated radio offers when no fleet file is given.

#include "sim/FleetFile.h"

namespace mirelo::sim {

// The two bootloader devices differ only in key access, request versus key block, so both paths
// exist without a fleet file. Each entry gives only name, address, type and interval; the
// bootloader identities therefore derive from their addresses.
const char* FleetFile::DefaultText() {
    return R"({
  "devices": [
    {
      "name": "Mirelo Tag 1",
      "address": "00:02:5b:00:a5:a5",
      "type": "bootloader",
      "advertisingIntervalMs": 100,
      "keyAccess": "request"
    },
    {
      "name": "Mirelo Tag 2",
      "address": "00:02:5b:00:a5:a6",
      "type": "bootloader",
      "advertisingIntervalMs": 150,
      "keyAccess": "keyblock"
    },
    {
      "name": "Mirelo Headset",
      "address": "00:02:5b:00:b1:01",
      "type": "vmupgrade",
      "advertisingIntervalMs": 200
    },
    {
      "name": "Mirelo Thermometer",
      "address": "00:02:5b:00:c2:01",
      "type": "plain",
      "advertisingIntervalMs": 250
    },
    {
      "name": "Mirelo Keyboard",
      "address": "00:02:5b:00:d3:01",
      "type": "keyboard",
      "advertisingIntervalMs": 300
    }
  ]
})";
}

}  // namespace mirelo::sim

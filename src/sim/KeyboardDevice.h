#pragma once

#include "sim/BootloaderDevice.h"

namespace mirelo::sim {

// A keyboard that is upgraded by the bootloader method: while it runs its application it
// offers a human interface device service (information, report map, an input report it
// notifies, protocol mode, control point) in front of the bootloader device's services; its
// bootloader is the bootloader device's. That it bonds with a displayed passkey and demands
// encryption is the host's part, set by its fleet entry's security.
class KeyboardDevice : public BootloaderDevice {
public:
    explicit KeyboardDevice(Settings settings);

    std::vector<ServiceLayout> Services() const override;
    AttResult OnRead(const CharRef& ch) override;
};

}  // namespace mirelo::sim

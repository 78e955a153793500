#pragma once

#include "core/WallClock.h"

namespace mirelo {

// The system's local time.
class SystemWallClock : public WallClock {
public:
    LocalTime Now() const override;
};

}  // namespace mirelo

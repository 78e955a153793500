#pragma once

#include "core/WallClock.h"

namespace mirelo::test {

// A wall clock that shows `now` until a test moves it.
class FixedWallClock : public WallClock {
public:
    LocalTime Now() const override { return now; }

    LocalTime now{2026, 3, 7, 9, 5, 4, 0};
};

}  // namespace mirelo::test

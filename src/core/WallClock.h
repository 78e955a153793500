#pragma once

namespace mirelo {

// A moment of local time, as the status log and file names show it.
struct LocalTime {
    int year = 1970;
    int month = 1;  // 1-12
    int day = 1;    // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// Local time for log stamps and file names; tests give a fixed clock.
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual LocalTime Now() const = 0;
};

}  // namespace mirelo

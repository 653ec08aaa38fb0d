#pragma once
// The date-time text of a sample as the database keeps it.

#include <cstdint>
#include <string>

namespace tarn_wick {

// A wall-clock reading of the system time zone, without offset.
struct LocalDateTime {
    std::int64_t year = 0;
    int month = 1;  // 1 to 12
    int day = 1;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;  // 60 during a leap second
    std::int32_t nanosecond = 0;
    bool operator==(const LocalDateTime&) const = default;
};

// "YYYY-MM-DD HH:MM:SS" with the shortest of no fraction, 3, 6 or 9 fraction digits that keeps
// every nanosecond. Years outside 0-9999 carry a sign and at least four digits.
std::string format_sample_time(const LocalDateTime& time);

}  // namespace tarn_wick

/*
 * Renders a local date-time as text with the shortest fraction of 0, 3, 6 or 9 digits that loses
 * nothing.
 */
#include "registers/sample_time.hpp"

#include <fmt/format.h>

namespace tarn_wick {

namespace {
std::string year_text(std::int64_t year) {
    if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
    // The sign counts in the width of five: -5 gives "-0005" and 10000 gives "+10000".
    return fmt::format("{:+05}", year);
}

std::string fraction_text(std::int32_t nanosecond) {
    if (nanosecond == 0) return "";
    // 250000000 gives ".250", 5000 gives ".000005" and 1500 gives ".000001500".
    if (nanosecond % 1'000'000 == 0) return fmt::format(".{:03}", nanosecond / 1'000'000);
    if (nanosecond % 1'000 == 0) return fmt::format(".{:06}", nanosecond / 1'000);
    return fmt::format(".{:09}", nanosecond);
}
}  // namespace

std::string format_sample_time(const LocalDateTime& time) {
    return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}{}", year_text(time.year), time.month,
                       time.day, time.hour, time.minute, time.second,
                       fraction_text(time.nanosecond));
}

}  // namespace tarn_wick

/*
 * Reads the system clock and splits the instant into local calendar fields, carrying the
 * nanoseconds over unchanged.
 */
#include "registers/local_clock.hpp"

#include <cerrno>
#include <system_error>

namespace tarn_wick {

std::expected<LocalDateTime, std::string> local_date_time(const std::timespec& instant) {
    std::tm local{};
    if (::localtime_r(&instant.tv_sec, &local) == nullptr) {
        return std::unexpected(std::string("the local date-time cannot be represented: ") +
                               std::generic_category().message(errno));
    }
    // tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024. The year is
    // widened before the addition, which therefore cannot overflow int.
    return LocalDateTime{
        .year = std::int64_t{local.tm_year} + 1900,
        .month = local.tm_mon + 1,
        .day = local.tm_mday,
        .hour = local.tm_hour,
        .minute = local.tm_min,
        .second = local.tm_sec,
        .nanosecond = static_cast<std::int32_t>(instant.tv_nsec),
    };
}

std::expected<LocalDateTime, std::string> local_now() {
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return local_date_time(now);
}

}  // namespace tarn_wick

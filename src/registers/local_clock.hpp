#pragma once
// The local clock: the current wall-clock time of the system time zone.

#include <ctime>
#include <expected>
#include <string>

#include "registers/sample_time.hpp"

namespace tarn_wick {

// `instant` (seconds and nanoseconds since the epoch) in the system time zone, or why it cannot
// be represented there.
std::expected<LocalDateTime, std::string> local_date_time(const std::timespec& instant);

std::expected<LocalDateTime, std::string> local_now();

}  // namespace tarn_wick

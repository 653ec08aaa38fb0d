#include "metrics/process_figures.hpp"

#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace tarn_wick {

namespace {

double seconds_of(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct StatFields {
    long long user_ticks = 0, system_ticks = 0, start_ticks = 0, resident_pages = 0;
};

// Fields 14, 15, 22 and 24 of /proc/self/stat; the command name in field 2 may hold blanks and
// parentheses, so counting starts after its last ')'.
std::expected<StatFields, std::string> read_stat() {
    std::ifstream file("/proc/self/stat");
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return std::unexpected("/proc/self/stat is unreadable");
    std::istringstream fields(text.substr(name_end + 1));
    StatFields read;
    std::string skipped;
    for (int field = 3; field < 14; ++field) fields >> skipped;
    fields >> read.user_ticks >> read.system_ticks;
    for (int field = 16; field < 22; ++field) fields >> skipped;
    fields >> read.start_ticks >> skipped >> read.resident_pages;
    if (!fields) return std::unexpected("/proc/self/stat is unreadable");
    return read;
}

std::expected<std::uint64_t, std::string> count_descriptors() {
    std::error_code error;
    std::uint64_t count = 0;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end;
         !error && entry != end; entry.increment(error))
        ++count;
    if (error) return std::unexpected("/proc/self/fd: " + error.message());
    return count - 1;  // the listing's own descriptor
}

}  // namespace

std::expected<ProcessFigures, std::string> own_process_figures() {
    const auto stat = read_stat();
    if (!stat) return std::unexpected(stat.error());
    const auto descriptors = count_descriptors();
    if (!descriptors) return std::unexpected(descriptors.error());
    const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // The start is counted from boot, suspended time included, as the boot-time clock counts.
    // Reckoned once: read again, the clocks' readings would move it by a few microseconds.
    static const double start_time = seconds_of(CLOCK_REALTIME) - seconds_of(CLOCK_BOOTTIME) +
                                     static_cast<double>(stat->start_ticks) / ticks;
    return ProcessFigures{
        .cpu_seconds = static_cast<double>(stat->user_ticks + stat->system_ticks) / ticks,
        .resident_bytes = static_cast<std::uint64_t>(stat->resident_pages) *
                          static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)),
        .open_descriptors = *descriptors,
        .start_time_seconds = start_time,
    };
}

}  // namespace tarn_wick

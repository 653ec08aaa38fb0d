/*
 * Estimates ranks from a histogram snapshot and prints three of them as one line of text.
 * Cumulative counts pick the bucket, its bounds give the time, and the time's size picks the unit
 * it is shown in.
 */
#include "metrics/exchange_percentiles.hpp"

#include <fmt/format.h>

namespace tarn_wick {

namespace {

std::string duration_text(std::chrono::nanoseconds time) {
    const double us = std::chrono::duration<double, std::micro>(time).count();
    if (us < 1000) return fmt::format("{:.0f} us", us);
    if (us < 1'000'000) return fmt::format("{:.3g} ms", us / 1000);
    return fmt::format("{:.3g} s", us / 1'000'000);
}

}  // namespace

std::optional<std::chrono::nanoseconds> estimated_rank(const ExchangeTimes::Snapshot& times,
                                                       double rank) {
    const std::uint64_t count = times.count();
    if (count == 0) return std::nullopt;
    const double wanted = rank * static_cast<double>(count);
    constexpr auto& bounds = ExchangeTimes::bounds;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        if (static_cast<double>(times.cumulative[i]) < wanted) continue;
        const std::chrono::nanoseconds low = i == 0 ? std::chrono::nanoseconds(0) : bounds[i - 1];
        const std::chrono::nanoseconds high = bounds[i];
        const std::uint64_t below = i == 0 ? 0 : times.cumulative[i - 1];
        // With 10 exchanges, 4 below this bucket and 8 up to its end, p50 wants 5: the share is (5
        // - 4) / (8 - 4) = 0.25, a quarter of the way from `low` to `high`.
        const double share = (wanted - static_cast<double>(below)) /
                             static_cast<double>(times.cumulative[i] - below);
        return low + std::chrono::nanoseconds(static_cast<std::int64_t>(
                         share * static_cast<double>((high - low).count())));
    }
    return bounds.back();
}

std::string exchange_percentiles(const ExchangeTimes::Snapshot& times) {
    // Also guards the dereference below, since `estimated_rank` returns nothing only for a count
    // of 0.
    if (times.count() == 0) return "none yet";
    std::string text;
    for (const auto& [name, rank] : {std::pair{"p50", 0.5}, {"p90", 0.9}, {"p99", 0.99}})
        text += fmt::format("{}{} {}", text.empty() ? "" : ", ", name,
                            duration_text(*estimated_rank(times, rank)));
    return text;
}

}  // namespace tarn_wick

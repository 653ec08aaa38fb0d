#pragma once
// Exchange times at a few ranks, estimated from the histogram as Prometheus's histogram_quantile
// does: linearly within the bucket that holds the rank.

#include <chrono>
#include <optional>
#include <string>

#include "upstream/upstream_counters.hpp"

namespace tarn_wick {

// The time below which a share `rank` (0 to 1) of the exchanges ended; none before the first
// exchange, and the highest bound when the rank lies beyond it.
std::optional<std::chrono::nanoseconds> estimated_rank(const ExchangeTimes::Snapshot& times,
                                                       double rank);

// "p50 800 us, p90 1.6 ms, p99 4.2 ms", or "none yet".
std::string exchange_percentiles(const ExchangeTimes::Snapshot& times);

}  // namespace tarn_wick

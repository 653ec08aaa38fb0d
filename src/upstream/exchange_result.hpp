#pragma once
// How an exchange ended, in the few words the metrics count it by, and its counting.

#include <chrono>
#include <expected>

#include "upstream/upstream_connection.hpp"
#include "upstream/upstream_counters.hpp"
#include "upstream/upstream_failure.hpp"

namespace tarn_wick {

ExchangeResult exchange_result(const UpstreamFailure& failure);

// One exchange that took `time` and ended with `outcome`, in `counters`.
void count_exchange(UpstreamCounters& counters,
                    const std::expected<UpstreamAnswer, UpstreamFailure>& outcome,
                    std::chrono::nanoseconds time);

}  // namespace tarn_wick

// What counting one upstream exchange adds to it: the result, the time in the histogram, the last
// success's time, and the two clock readings around the exchange that time it. A failure also
// keeps its text under the device's lock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <expected>

#include "upstream/exchange_result.hpp"

namespace {

using namespace tarn_wick;

void CountAnAnswer(benchmark::State& state) {
    UpstreamCounters counters;
    const std::expected<UpstreamAnswer, UpstreamFailure> answer = UpstreamAnswer{0x03, 2, 0, 1};
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        count_exchange(counters, answer, std::chrono::steady_clock::now() - started);
    }
    benchmark::DoNotOptimize(counters.exchange_times.snapshot());
}
BENCHMARK(CountAnAnswer);

void CountAFailure(benchmark::State& state) {
    UpstreamCounters counters;
    const std::expected<UpstreamAnswer, UpstreamFailure> failure = std::unexpected(
        UpstreamFailure{UpstreamFailureKind::connect_refused,
                        "connecting on 192.168.1.20:502 failed: Connection refused"});
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        count_exchange(counters, failure, std::chrono::steady_clock::now() - started);
    }
    benchmark::DoNotOptimize(counters.last_failure.seen());
}
BENCHMARK(CountAFailure);

}  // namespace

BENCHMARK_MAIN();

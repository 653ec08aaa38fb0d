// What watching a serial line adds to each request: its counters and the frame traces, at the
// default filter (Error: nothing formatted) and at Trace (both frames formatted and written; run
// with 2>/dev/null).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "gateway/endpoint_counters.hpp"
#include "serial/line_watch.hpp"

namespace {

using namespace tarn_wick;

void WatchOneRequest(benchmark::State& state, LogLevel level) {
    init_logging(level);
    const std::string name = "line1";
    EndpointCounters counters;
    LineWatch watch(name, counters);
    const std::vector<std::uint8_t> request{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
    std::vector<std::uint8_t> answer{0x01, 0x03, 0x14};
    answer.resize(3 + 20 + 2, 0x5A);
    for (auto _ : state) {
        watch.received(request);
        watch.sent(answer);
    }
    benchmark::DoNotOptimize(total(counters.requests));
    init_logging(LogLevel::Off);
}

void WatchAtDefaultLevel(benchmark::State& state) {
    WatchOneRequest(state, LogLevel::Error);
}
BENCHMARK(WatchAtDefaultLevel);

void WatchAtTrace(benchmark::State& state) {
    WatchOneRequest(state, LogLevel::Trace);
}
BENCHMARK(WatchAtTrace);

}  // namespace

BENCHMARK_MAIN();

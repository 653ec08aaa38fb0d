#pragma once
// What the exchanges with one upstream device have met since the process started, from every
// line and the logger: results, times, retries and open connections. Written by whoever
// exchanges, without locks (relaxed counts, as the lines' own), read by the metrics endpoint.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/counter.hpp"
#include "base/last_fault.hpp"

namespace tarn_wick {

// How an exchange ended: an answer, the device's exception, no connection (refused, or no route),
// no answer in time (connect included), the connection closed or reset under it, an answer that
// does not fit the request.
enum class ExchangeResult : std::uint8_t { ok, exception, refused, timeout, reset, malformed };
inline constexpr std::array<std::string_view, 6> exchange_result_names = {
    "ok", "exception", "refused", "timeout", "reset", "malformed"};

// A histogram of exchange times. The bounds span a device on the same switch (a few hundred
// microseconds) to a slow gateway behind a radio link (seconds).
class ExchangeTimes {
  public:
    static constexpr std::array<std::chrono::microseconds, 14> bounds = {
        std::chrono::microseconds(500), std::chrono::milliseconds(1),
        std::chrono::milliseconds(2),   std::chrono::milliseconds(5),
        std::chrono::milliseconds(10),  std::chrono::milliseconds(20),
        std::chrono::milliseconds(50),  std::chrono::milliseconds(100),
        std::chrono::milliseconds(200), std::chrono::milliseconds(500),
        std::chrono::seconds(1),        std::chrono::seconds(2),
        std::chrono::seconds(5),        std::chrono::seconds(10)};

    void observe(std::chrono::nanoseconds time) {
        std::size_t bucket = 0;
        while (bucket < bounds.size() && time > bounds[bucket]) ++bucket;
        counts_[bucket].fetch_add(1, std::memory_order_relaxed);
        sum_ns_.fetch_add(static_cast<std::uint64_t>(time.count()), std::memory_order_relaxed);
    }

    struct Snapshot {
        std::array<std::uint64_t, bounds.size() + 1> cumulative{};  // the last one is +Inf
        std::uint64_t count() const { return cumulative.back(); }
        std::chrono::nanoseconds sum{0};
    };

    Snapshot snapshot() const {
        Snapshot seen;
        std::uint64_t below = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i)
            seen.cumulative[i] = below += counts_[i].load(std::memory_order_relaxed);
        seen.sum = std::chrono::nanoseconds(sum_ns_.load(std::memory_order_relaxed));
        return seen;
    }

  private:
    std::array<std::atomic<std::uint64_t>, bounds.size() + 1> counts_{};  // each bucket alone
    std::atomic<std::uint64_t> sum_ns_{0};
};

struct UpstreamCounters {
    using Clock = std::chrono::system_clock;

    std::array<std::atomic<std::uint64_t>, exchange_result_names.size()> exchanges{};  // by result
    ExchangeTimes exchange_times;
    std::atomic<std::uint64_t> retries{0};     // requests sent again on a fresh connection
    std::atomic<std::int64_t> connections{0};  // open now
    std::atomic<Clock::rep> last_success{0};   // since the epoch; 0 until the first
    LastFault last_failure;
};

// Counts one open connection in `counters` for as long as it lives; none: not counted.
class OpenConnectionCount {
  public:
    explicit OpenConnectionCount(UpstreamCounters* counters) : counters_(counters) {
        if (counters_) counters_->connections.fetch_add(1, std::memory_order_relaxed);
    }
    OpenConnectionCount(OpenConnectionCount&& other) noexcept
        : counters_(std::exchange(other.counters_, nullptr)) {}
    OpenConnectionCount& operator=(OpenConnectionCount&& other) noexcept {
        std::swap(counters_, other.counters_);
        return *this;
    }
    ~OpenConnectionCount() {
        if (counters_) counters_->connections.fetch_sub(1, std::memory_order_relaxed);
    }

  private:
    UpstreamCounters* counters_;
};

inline void count_exchange(UpstreamCounters& counters, ExchangeResult result,
                           std::chrono::nanoseconds time) {
    add_to(counters.exchanges[static_cast<std::size_t>(result)]);
    counters.exchange_times.observe(time);
    if (result == ExchangeResult::ok)
        counters.last_success.store(UpstreamCounters::Clock::now().time_since_epoch().count(),
                                    std::memory_order_relaxed);
}

}  // namespace tarn_wick

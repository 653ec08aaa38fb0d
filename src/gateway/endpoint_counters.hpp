#pragma once
// What one serial line has seen since the process started. Each line has counters of its own:
// its endpoint adds to them, the supervision loop reads them, and no lock is shared with any
// other line.

#include <atomic>
#include <cstdint>

namespace tarn_wick {

struct EndpointCounters {
    std::atomic<std::uint64_t> requests{0};           // frames received with a right CRC
    std::atomic<std::uint64_t> data_answers{0};       // answers sent that carry data or an echo
    std::atomic<std::uint64_t> exception_answers{0};  // answers sent that carry an exception
    std::atomic<std::uint64_t> upstream_failures{0};  // forwarded requests the device failed
    std::atomic<std::uint64_t> dropped_bytes{0};      // bytes the framer discarded
};

// Only ordering-free counting is needed: a reader wants a recent figure, not a consistent set.
inline void add_to(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) {
    counter.fetch_add(amount, std::memory_order_relaxed);
}

inline std::uint64_t read_count(const std::atomic<std::uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}

}  // namespace tarn_wick

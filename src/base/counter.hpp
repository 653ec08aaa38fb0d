#pragma once
// Counters that one thread adds to and another reads. Only ordering-free counting is needed: a
// reader wants a recent figure, not a consistent set, and a relaxed addition costs a request
// nothing it could notice.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tarn_wick {

inline void add_to(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) {
    counter.fetch_add(amount, std::memory_order_relaxed);
}

inline std::uint64_t read_count(const std::atomic<std::uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}

template <std::size_t N>
std::uint64_t total(const std::array<std::atomic<std::uint64_t>, N>& counters) {
    std::uint64_t sum = 0;
    for (const auto& counter : counters) sum += read_count(counter);
    return sum;
}

}  // namespace tarn_wick

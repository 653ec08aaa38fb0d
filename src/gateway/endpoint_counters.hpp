#pragma once
// What one serial line has seen since the process started. Each line has counters of its own:
// its endpoint adds to them, the supervision loop and the metrics endpoint read them, and no lock
// is shared with any other line.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/last_fault.hpp"

namespace tarn_wick {

// One counter for each value of a code byte: a function code, an exception code.
using CodeCounts = std::array<std::atomic<std::uint64_t>, 256>;

// Why bytes that came in on a line were dropped: a frame whose CRC is wrong; a piece of a frame
// given up when the line went silent; bytes that begin no frame at all; our own echo, damaged.
enum class DropReason : std::uint8_t { crc, framing, noise, echo };
inline constexpr std::size_t drop_reason_count = 4;

struct EndpointCounters {
    CodeCounts requests{};  // frames received with a right CRC, by function code
    std::atomic<std::uint64_t> data_answers{0};       // answers sent that carry data or an echo
    CodeCounts exception_answers{};                   // answers sent with an exception, by its code
    std::atomic<std::uint64_t> no_answers{0};         // requests left unanswered, as asked
    std::atomic<std::uint64_t> upstream_failures{0};  // forwarded requests the device failed
    std::array<std::atomic<std::uint64_t>, drop_reason_count> dropped_bytes{};  // by reason
    LastFault last_fault;  // the latest exception sent or bytes dropped
};

// Only ordering-free counting is needed: a reader wants a recent figure, not a consistent set.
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

inline std::atomic<std::uint64_t>& dropped(EndpointCounters& counters, DropReason why) {
    return counters.dropped_bytes[static_cast<std::size_t>(why)];
}

}  // namespace tarn_wick

#pragma once
// What one serial line has seen since the process started. Each line has counters of its own:
// its endpoint adds to them, the supervision loop and the metrics endpoint read them, and no lock
// is shared with any other line.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/counter.hpp"
#include "base/last_fault.hpp"
#include "modbus/drop_reason.hpp"

namespace tarn_wick {

// One counter for each value of a code byte: a function code, an exception code.
using CodeCounts = std::array<std::atomic<std::uint64_t>, 256>;

// The framer's reasons for dropping bytes, as the metrics name them, in its order; `echo` also
// counts an echo heard back damaged on a line that hears itself.
inline constexpr std::array<std::string_view, 5> drop_reason_names = {"crc", "noise", "framing",
                                                                      "answer", "echo"};
inline constexpr std::size_t drop_reason_count = drop_reason_names.size();

struct EndpointCounters {
    CodeCounts requests{};  // frames received with a right CRC, by function code
    std::atomic<std::uint64_t> data_answers{0};       // answers sent that carry data or an echo
    CodeCounts exception_answers{};                   // answers sent with an exception, by its code
    std::atomic<std::uint64_t> no_answers{0};         // requests left unanswered, as asked
    std::atomic<std::uint64_t> upstream_failures{0};  // forwarded requests the device failed
    std::array<std::atomic<std::uint64_t>, drop_reason_count> dropped_bytes{};  // by reason
    LastFault last_fault;  // the latest exception sent or bytes dropped
};

inline std::atomic<std::uint64_t>& dropped(EndpointCounters& counters, modbus::DropReason why) {
    return counters.dropped_bytes[static_cast<std::size_t>(why)];
}

inline std::string_view drop_reason_name(modbus::DropReason why) {
    return drop_reason_names[static_cast<std::size_t>(why)];
}

}  // namespace tarn_wick

/*
 * Derives waiting times from a baud rate in whole microseconds, rounded down.
 */
#include "modbus/rtu_silence.hpp"

#include <algorithm>

namespace tarn_wick::modbus {

using std::chrono::microseconds;

microseconds time_on_wire(std::size_t characters, std::uint32_t baud_rate) {
    if (baud_rate == 0) return microseconds{0};
    const auto bits = static_cast<std::uint64_t>(characters) * 11;
    // Multiplying first keeps the precision: 8 characters at 9600 baud are 88 bits, or 9166
    // microseconds.
    return microseconds(bits * 1'000'000 / baud_rate);
}

microseconds inter_frame_silence(std::uint32_t baud_rate) {
    constexpr microseconds fast_line{1750};
    if (baud_rate == 0 || baud_rate > 19200) return fast_line;
    // 3.5 characters of 11 bits, in microseconds at 1 baud.
    constexpr std::uint64_t silence_at_one_baud = 38'500'000;
    return std::max(fast_line, microseconds{silence_at_one_baud / baud_rate});
}

microseconds abandon_silence(std::uint32_t baud_rate) {
    // The fixed 250 ms holds down to 616 baud; at 300 baud the result is 513332 microseconds.
    return std::max(microseconds{250'000}, 4 * inter_frame_silence(baud_rate));
}

}  // namespace tarn_wick::modbus

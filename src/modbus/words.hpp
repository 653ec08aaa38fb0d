#pragma once
// Modbus carries its 16-bit fields big-endian, the high byte first.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarn_wick::modbus {

// The field at `at` of `bytes`, which hold at least `at + 2` bytes.
inline std::uint16_t word_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

}  // namespace tarn_wick::modbus

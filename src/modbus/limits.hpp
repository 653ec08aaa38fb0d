#pragma once
// Limits that the Modbus protocol sets on frames and requests.

#include <cstddef>
#include <cstdint>

namespace tarn_wick::modbus {

// The largest frame the Modbus serial line protocol allows.
inline constexpr std::size_t max_rtu_frame = 256;

// The number of registers one request may read or write.
inline constexpr std::uint16_t max_read_registers = 125;
inline constexpr std::uint16_t max_write_registers = 123;

}  // namespace tarn_wick::modbus

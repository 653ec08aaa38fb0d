#pragma once
// Encoding of outcomes as Modbus RTU response frames.

#include <cstdint>
#include <vector>

#include "modbus/types.hpp"

namespace tarn_wick::modbus {

// The whole frame, CRC included. `function` is the request's; an exception answers it with its
// high bit set. A read response carries at most 125 values, as its request asked at most that many.
// NoAnswer gives an empty frame: nothing to send.
std::vector<std::uint8_t> encode_response(std::uint8_t unit, std::uint8_t function,
                                          const Outcome& outcome);

}  // namespace tarn_wick::modbus

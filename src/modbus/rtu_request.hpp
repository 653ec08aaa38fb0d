#pragma once
// Decoding of Modbus RTU request frames into requests.

#include <cstdint>
#include <span>

#include "modbus/limits.hpp"
#include "modbus/types.hpp"

namespace tarn_wick::modbus {

// `frame` runs from the unit address to the CRC, whose check is the framer's job. Functions other
// than 0x03, 0x06 and 0x10 come back raw and fields that contradict each other as an
// InvalidRequest, both to be refused by whoever answers them after checking the unit address.
Request decode_request(std::span<const std::uint8_t> frame);

}  // namespace tarn_wick::modbus

#pragma once
// CRC-16 of Modbus serial lines (polynomial 0xA001 reflected, initial value 0xFFFF). On the wire
// the CRC follows the frame low byte first.

#include <cstdint>
#include <span>
#include <vector>

namespace tarn_wick::modbus {

std::uint16_t crc16(std::span<const std::uint8_t> bytes);

// Appends the CRC of `frame` to it, low byte first: the frame is then ready for the wire.
void append_crc(std::vector<std::uint8_t>& frame);

// True when the last two bytes of `frame` are the CRC of the bytes before them.
bool crc_matches(std::span<const std::uint8_t> frame);

}  // namespace tarn_wick::modbus

#pragma once
// What the Modbus documents call each public function code, which of them only read, and which
// of them a broadcast performs.

#include <cstdint>
#include <span>
#include <string_view>

namespace tarn_wick::modbus {

// "Read Input Registers" for 0x04; empty for a code the documents leave to vendors.
std::string_view function_name(std::uint8_t function);

// True for a request PDU that changes nothing on the device, so that it may be sent a second
// time when the connection broke under it.
bool only_reads(std::span<const std::uint8_t> request);

// True for the writes that every slave on a line performs when they come for unit 0.
bool broadcast_write(std::uint8_t function);

}  // namespace tarn_wick::modbus

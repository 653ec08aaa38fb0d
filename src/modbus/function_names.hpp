#pragma once
// What the Modbus documents call each public function code, and which of them only read.

#include <cstdint>
#include <span>
#include <string>

namespace tarn_wick::modbus {

// "Read Input Registers" for 0x04; "function 0x41" for a code the documents leave to vendors.
std::string function_name(std::uint8_t function);

// True for a request PDU that changes nothing on the device, so that it may be sent a second
// time when the connection broke under it.
bool only_reads(std::span<const std::uint8_t> request);

}  // namespace tarn_wick::modbus

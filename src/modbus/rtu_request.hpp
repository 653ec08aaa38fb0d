#pragma once
// Decoding of Modbus RTU request frames into requests.

#include <cstdint>
#include <span>
#include <variant>

#include "modbus/types.hpp"

namespace tarn_wick::modbus {

// A request that contradicts itself; it is answered with `code` without being performed.
struct RefusedRequest {
    std::uint8_t unit = 0;
    std::uint8_t function = 0;
    ExceptionCode code = ExceptionCode::IllegalDataValue;
    bool operator==(const RefusedRequest&) const = default;
};

// Protocol limits on the number of registers in one request.
inline constexpr std::uint16_t max_read_registers = 125;
inline constexpr std::uint16_t max_write_registers = 123;

using DecodedRequest = std::variant<Request, RefusedRequest>;

// `frame` runs from the unit address to the CRC, whose check is the framer's job. Functions other
// than 0x03, 0x06 and 0x10 come back raw, to be refused by whoever answers them.
DecodedRequest decode_request(std::span<const std::uint8_t> frame);

}  // namespace tarn_wick::modbus

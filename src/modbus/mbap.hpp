#pragma once
// Modbus TCP framing (the MBAP header of the Modbus Messaging on TCP/IP Implementation Guide) and
// the check of an answer against its request. Bytes in, bytes or a verdict out, with no socket
// in sight, so that any way of carrying the bytes can use it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "modbus/answer_fault.hpp"
#include "modbus/types.hpp"

namespace tarn_wick::modbus {

// Transaction identifier (2 bytes), protocol identifier 0 (2), length (2), unit identifier (1).
inline constexpr std::size_t mbap_header_size = 7;

// The length field counts the unit byte and the PDU: at least a function code and one byte of
// data, at most the 254 of a 260-byte frame.
inline constexpr std::uint16_t min_mbap_length = 2;
inline constexpr std::uint16_t max_mbap_length = 254;

// The PDU of each decoded request.
Pdu request_pdu(const ReadHoldingRequest& request);
Pdu request_pdu(const WriteSingleRequest& request);
Pdu request_pdu(const WriteMultipleRequest& request);

// The whole request frame: the header, then `pdu` (at most 253 bytes).
std::vector<std::uint8_t> mbap_frame(std::uint16_t transaction, std::uint8_t unit,
                                     std::span<const std::uint8_t> pdu);

// The number of bytes that follow a received header (the answer's PDU), when the header answers
// the request sent with `transaction` and `unit`.
std::expected<std::size_t, AnswerFault> check_answer_header(
    std::span<const std::uint8_t, mbap_header_size> header, std::uint16_t transaction,
    std::uint8_t unit);

// The device refused the request with this exception code (any byte it sent).
struct DeviceException {
    std::uint8_t code = 0;
    bool operator==(const DeviceException&) const = default;
};

// What a well-formed answer is: the request's normal answer, or the device's exception.
struct NormalAnswer {
    bool operator==(const NormalAnswer&) const = default;
};
using CheckedAnswer = std::variant<NormalAnswer, DeviceException>;

// The answer PDU checked against the request PDU it answers: its function code, and the fields
// that the request gives for its function (see answer_shape.hpp).
std::expected<CheckedAnswer, AnswerFault> check_answer(std::span<const std::uint8_t> request,
                                                       std::span<const std::uint8_t> answer);

// The registers of a checked normal answer to a read of registers, in order.
std::vector<std::uint16_t> register_values(std::span<const std::uint8_t> answer);

}  // namespace tarn_wick::modbus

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

#include "modbus/types.hpp"

namespace tarn_wick::modbus {

// Transaction identifier (2 bytes), protocol identifier 0 (2), length (2), unit identifier (1).
inline constexpr std::size_t mbap_header_size = 7;

// The length field counts the unit byte and the PDU: at least a function code and one byte of
// data, at most the 254 of a 260-byte frame.
inline constexpr std::uint16_t min_mbap_length = 2;
inline constexpr std::uint16_t max_mbap_length = 254;

// The PDU of each request that is forwarded upstream.
std::vector<std::uint8_t> request_pdu(const ReadHoldingRequest& request);
std::vector<std::uint8_t> request_pdu(const WriteSingleRequest& request);
std::vector<std::uint8_t> request_pdu(const WriteMultipleRequest& request);

// The whole request frame: the header, then `pdu` (at most 253 bytes).
std::vector<std::uint8_t> mbap_frame(std::uint16_t transaction, std::uint8_t unit,
                                     std::span<const std::uint8_t> pdu);

// Why a received frame is not the answer to the request: the first check that failed.
enum class AnswerFault {
    transaction,  // another transaction identifier: a late, repeated or foreign answer
    protocol,     // a protocol identifier other than 0
    length,       // a length field outside 2 to 254
    unit,         // another unit identifier
    function,     // neither the request's function code nor its exception
    byte_count,   // a read's byte count other than twice the registers asked for
    size,         // more or fewer bytes than the function and its byte count give
    echo,         // a write's echo that is not the request's own address and value or quantity
};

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

// What a well-formed answer says: the values read (none for a write), or the device's exception.
using CheckedAnswer = std::variant<std::vector<std::uint16_t>, DeviceException>;

// The answer PDU checked against the request it answers.
std::expected<CheckedAnswer, AnswerFault> check_answer(const ReadHoldingRequest& request,
                                                       std::span<const std::uint8_t> pdu);
std::expected<CheckedAnswer, AnswerFault> check_answer(const WriteSingleRequest& request,
                                                       std::span<const std::uint8_t> pdu);
std::expected<CheckedAnswer, AnswerFault> check_answer(const WriteMultipleRequest& request,
                                                       std::span<const std::uint8_t> pdu);

}  // namespace tarn_wick::modbus

/*
 * Builds the PDU of a decoded request and frames it for Modbus TCP, then judges what comes back in
 * two stages: the seven header bytes first, which tell how many PDU bytes are still to be read,
 * and then that PDU against the request's. No state is kept between calls, so the caller holds on
 * to the transaction, the unit and the request PDU until the answer has been checked.
 */
#include "modbus/mbap.hpp"

#include "modbus/answer_shape.hpp"
#include "modbus/words.hpp"

namespace tarn_wick::modbus {

namespace {

constexpr std::uint8_t exception_bit = 0x80;

void put_word(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// An answer that does not begin with the request's function code: the device's exception (the
// code with bit 7 set and exactly one exception byte), or malformed.
std::expected<CheckedAnswer, AnswerFault> exception_of(std::uint8_t function,
                                                       std::span<const std::uint8_t> pdu) {
    // For a request of 0x03 the answer 83 02 gives a DeviceException with code 2.
    if (pdu.empty() || pdu[0] != (function | exception_bit))
        return std::unexpected(AnswerFault::function);
    if (pdu.size() != 2) return std::unexpected(AnswerFault::size);
    return DeviceException{pdu[1]};
}

}  // namespace

Pdu request_pdu(const ReadHoldingRequest& request) {
    Pdu pdu{function::read_holding_registers};
    put_word(pdu, request.address);
    put_word(pdu, request.quantity);
    return pdu;
}

Pdu request_pdu(const WriteSingleRequest& request) {
    Pdu pdu{function::write_single_register};
    put_word(pdu, request.address);
    put_word(pdu, request.value);
    return pdu;
}

Pdu request_pdu(const WriteMultipleRequest& request) {
    Pdu pdu{function::write_multiple_registers};
    put_word(pdu, request.address);
    put_word(pdu, static_cast<std::uint16_t>(request.values.size()));
    // One byte holds this count, so it is right up to 127 registers; the 123 that the request
    // decoder allows give 246.
    pdu.push_back(static_cast<std::uint8_t>(2 * request.values.size()));
    for (const std::uint16_t value : request.values) put_word(pdu, value);
    return pdu;
}

std::vector<std::uint8_t> mbap_frame(std::uint16_t transaction, std::uint8_t unit,
                                     std::span<const std::uint8_t> pdu) {
    std::vector<std::uint8_t> frame;
    frame.reserve(mbap_header_size + pdu.size());
    put_word(frame, transaction);
    put_word(frame, 0);
    // The unit byte counts too: the 5-byte PDU of a read request gives a length of 6.
    put_word(frame, static_cast<std::uint16_t>(1 + pdu.size()));
    frame.push_back(unit);
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

std::expected<std::size_t, AnswerFault> check_answer_header(
    std::span<const std::uint8_t, mbap_header_size> header, std::uint16_t transaction,
    std::uint8_t unit) {
    if (word_at(header, 0) != transaction) return std::unexpected(AnswerFault::transaction);
    if (word_at(header, 2) != 0) return std::unexpected(AnswerFault::protocol);
    const std::uint16_t length = word_at(header, 4);
    if (length < min_mbap_length || length > max_mbap_length)
        return std::unexpected(AnswerFault::length);
    if (header[6] != unit) return std::unexpected(AnswerFault::unit);
    // The unit byte came with the header and is taken off: a length of 7 leaves 6 bytes to read.
    return length - 1u;
}

std::expected<CheckedAnswer, AnswerFault> check_answer(std::span<const std::uint8_t> request,
                                                       std::span<const std::uint8_t> answer) {
    if (request.empty()) return std::unexpected(AnswerFault::function);
    // An empty answer goes this way too and ends as a function fault.
    if (answer.empty() || answer[0] != request[0]) return exception_of(request[0], answer);
    if (const auto fault = check_normal_answer(request, answer)) return std::unexpected(*fault);
    return NormalAnswer{};
}

std::vector<std::uint16_t> register_values(std::span<const std::uint8_t> answer) {
    // The answer's size sets the number of registers, not its byte count field: 6 bytes give 2
    // registers, and an odd last byte is left out. Below 2 bytes the unsigned subtraction would
    // wrap, hence the test.
    std::vector<std::uint16_t> values(answer.size() < 2 ? 0 : (answer.size() - 2) / 2);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = word_at(answer, 2 + 2 * i);
    return values;
}

}  // namespace tarn_wick::modbus

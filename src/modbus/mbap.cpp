#include "modbus/mbap.hpp"

namespace tarn_wick::modbus {

namespace {

constexpr std::uint8_t exception_bit = 0x80;

void put_word(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

std::uint16_t word_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// An answer that does not begin with the request's function code: the device's exception (the
// code with bit 7 set and exactly one exception byte), or malformed.
std::expected<CheckedAnswer, AnswerFault> exception_of(std::uint8_t function,
                                                       std::span<const std::uint8_t> pdu) {
    if (pdu.empty() || pdu[0] != (function | exception_bit))
        return std::unexpected(AnswerFault::function);
    if (pdu.size() != 2) return std::unexpected(AnswerFault::size);
    return DeviceException{pdu[1]};
}

// A write is answered by its function code and two words of its own request.
std::expected<CheckedAnswer, AnswerFault> check_echo(std::uint8_t function, std::uint16_t first,
                                                     std::uint16_t second,
                                                     std::span<const std::uint8_t> pdu) {
    if (pdu.empty() || pdu[0] != function) return exception_of(function, pdu);
    if (pdu.size() != 5) return std::unexpected(AnswerFault::size);
    if (word_at(pdu, 1) != first || word_at(pdu, 3) != second)
        return std::unexpected(AnswerFault::echo);
    return std::vector<std::uint16_t>{};
}

}  // namespace

std::vector<std::uint8_t> request_pdu(const ReadHoldingRequest& request) {
    std::vector<std::uint8_t> pdu{function::read_holding_registers};
    put_word(pdu, request.address);
    put_word(pdu, request.quantity);
    return pdu;
}

std::vector<std::uint8_t> request_pdu(const WriteSingleRequest& request) {
    std::vector<std::uint8_t> pdu{function::write_single_register};
    put_word(pdu, request.address);
    put_word(pdu, request.value);
    return pdu;
}

std::vector<std::uint8_t> request_pdu(const WriteMultipleRequest& request) {
    std::vector<std::uint8_t> pdu{function::write_multiple_registers};
    put_word(pdu, request.address);
    put_word(pdu, static_cast<std::uint16_t>(request.values.size()));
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
    return length - 1u;
}

std::expected<CheckedAnswer, AnswerFault> check_answer(const ReadHoldingRequest& request,
                                                       std::span<const std::uint8_t> pdu) {
    constexpr std::uint8_t function = function::read_holding_registers;
    if (pdu.empty() || pdu[0] != function) return exception_of(function, pdu);
    const std::size_t byte_count = 2u * request.quantity;
    if (pdu.size() < 2) return std::unexpected(AnswerFault::size);
    if (pdu[1] != byte_count) return std::unexpected(AnswerFault::byte_count);
    if (pdu.size() != 2 + byte_count) return std::unexpected(AnswerFault::size);
    std::vector<std::uint16_t> values(request.quantity);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = word_at(pdu, 2 + 2 * i);
    return values;
}

std::expected<CheckedAnswer, AnswerFault> check_answer(const WriteSingleRequest& request,
                                                       std::span<const std::uint8_t> pdu) {
    return check_echo(function::write_single_register, request.address, request.value, pdu);
}

std::expected<CheckedAnswer, AnswerFault> check_answer(const WriteMultipleRequest& request,
                                                       std::span<const std::uint8_t> pdu) {
    return check_echo(function::write_multiple_registers, request.address,
                      static_cast<std::uint16_t>(request.values.size()), pdu);
}

}  // namespace tarn_wick::modbus

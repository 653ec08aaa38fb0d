/*
 * Splits an RTU frame into its unit address, function code and data, and hands the data to the
 * decoder of that function, which checks sizes and ranges before it builds a request. A decoder's
 * nullopt becomes an InvalidRequest that keeps the unit and the function code, while a code
 * without a decoder is passed on with its data untouched.
 */
#include "modbus/rtu_request.hpp"

#include <optional>

#include "modbus/words.hpp"

namespace tarn_wick::modbus {

namespace {
// Each decoder gets the PDU after the function code and answers nullopt when it contradicts itself.
std::optional<RequestBody> read_holding(std::span<const std::uint8_t> data) {
    if (data.size() != 4) return std::nullopt;
    const std::uint16_t quantity = word_at(data, 2);
    if (quantity == 0 || quantity > max_read_registers) return std::nullopt;
    return ReadHoldingRequest{.address = word_at(data, 0), .quantity = quantity};
}

std::optional<RequestBody> write_single(std::span<const std::uint8_t> data) {
    if (data.size() != 4) return std::nullopt;
    return WriteSingleRequest{.address = word_at(data, 0), .value = word_at(data, 2)};
}

std::optional<RequestBody> write_multiple(std::span<const std::uint8_t> data) {
    // Address, quantity and byte count fill these 5 bytes, so data[4] may be read only after this
    // test.
    if (data.size() < 5) return std::nullopt;
    const std::uint16_t quantity = word_at(data, 2);
    const std::size_t byte_count = data[4];
    // Quantity, byte count and the bytes present must all agree: 2 registers need a byte count of
    // 4 and 9 bytes of data. The loop below relies on this, as it reads two bytes at each step.
    if (quantity == 0 || quantity > max_write_registers || byte_count != 2u * quantity ||
        data.size() != 5 + byte_count) {
        return std::nullopt;
    }
    WriteMultipleRequest request{.address = word_at(data, 0), .values = {}};
    request.values.reserve(quantity);
    for (std::size_t index = 5; index < data.size(); index += 2)
        request.values.push_back(word_at(data, index));
    return request;
}
}  // namespace

Request decode_request(std::span<const std::uint8_t> frame) {
    constexpr std::size_t crc_bytes = 2;
    // With fewer than 4 bytes the subtraction below would wrap; with exactly 4 the data is empty.
    if (frame.size() < 2 + crc_bytes) return Request{.unit = 0, .body = InvalidRequest{}};
    const std::uint8_t unit = frame[0];
    const std::uint8_t function = frame[1];
    const auto data = frame.subspan(2, frame.size() - 2 - crc_bytes);
    std::optional<RequestBody> body;
    switch (function) {
        case function::read_holding_registers:
            body = read_holding(data);
            break;
        case function::write_single_register:
            body = write_single(data);
            break;
        case function::write_multiple_registers:
            body = write_multiple(data);
            break;
        default:
            body = OtherRequest{.function = function, .data = {data.begin(), data.end()}};
    }
    if (!body) return Request{.unit = unit, .body = InvalidRequest{.function = function}};
    return Request{.unit = unit, .body = std::move(*body)};
}

}  // namespace tarn_wick::modbus

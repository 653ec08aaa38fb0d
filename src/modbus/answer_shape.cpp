#include "modbus/answer_shape.hpp"

#include <algorithm>

#include "modbus/words.hpp"

namespace tarn_wick::modbus {

namespace {

using Bytes = std::span<const std::uint8_t>;
using Verdict = std::optional<AnswerFault>;

// A byte count, then that many bytes, where the request's quantity gives the count.
Verdict counted(Bytes answer, std::size_t byte_count) {
    if (answer.size() < 2) return AnswerFault::size;
    if (answer[1] != byte_count) return AnswerFault::byte_count;
    if (answer.size() != 2 + byte_count) return AnswerFault::size;
    return std::nullopt;
}

// The request's first `bytes` bytes again, and nothing more.
Verdict echo(Bytes request, Bytes answer, std::size_t bytes) {
    if (answer.size() != bytes) return AnswerFault::size;
    if (request.size() < bytes || !std::equal(answer.begin(), answer.end(), request.begin()))
        return AnswerFault::echo;
    return std::nullopt;
}

// The quantity of a read (the word after the starting address), when the request carries one.
std::optional<std::size_t> quantity(Bytes request) {
    if (request.size() < 5) return std::nullopt;
    return word_at(request, 3);
}

Verdict bits_read(Bytes request, Bytes answer) {
    const auto bits = quantity(request);
    return bits ? counted(answer, (*bits + 7) / 8) : std::nullopt;
}

Verdict words_read(Bytes request, Bytes answer) {
    const auto words = quantity(request);
    return words ? counted(answer, 2 * *words) : std::nullopt;
}

// Function code, address and value or quantity.
Verdict write_echo(Bytes request, Bytes answer) {
    return echo(request, answer, 5);
}

// Function code, address, AND mask and OR mask.
Verdict mask_write_echo(Bytes request, Bytes answer) {
    return echo(request, answer, 7);
}

Verdict by_header_length(Bytes, Bytes) {
    return std::nullopt;
}

using Check = Verdict (*)(Bytes request, Bytes answer);

// One entry per function code whose answer has a known shape (a byte count, or an echo of the
// request); a code not named here is taken by its header's length alone.
constexpr Check check_of(std::uint8_t function) {
    switch (function) {
        case 0x01:  // read coils
        case 0x02:  // read discrete inputs
            return bits_read;
        case 0x03:  // read holding registers
        case 0x04:  // read input registers
        case 0x17:  // read/write multiple registers: the read's quantity comes first
            return words_read;
        case 0x05:  // write single coil
        case 0x06:  // write single register
        case 0x0F:  // write multiple coils
        case 0x10:  // write multiple registers
            return write_echo;
        case 0x16:  // mask write register
            return mask_write_echo;
        default:
            return by_header_length;
    }
}

}  // namespace

std::optional<AnswerFault> check_normal_answer(std::span<const std::uint8_t> request,
                                               std::span<const std::uint8_t> answer) {
    return check_of(request[0])(request, answer);
}

}  // namespace tarn_wick::modbus

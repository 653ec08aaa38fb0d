// Feeds the RTU framer arbitrary chunks and silences, and checks what it delivers: every frame has
// a right CRC and fits the protocol, decodes, and its answer encodes to a well-formed frame.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "modbus/crc16.hpp"
#include "modbus/limits.hpp"
#include "modbus/request_length.hpp"
#include "modbus/rtu_framer.hpp"
#include "modbus/rtu_request.hpp"
#include "modbus/rtu_response.hpp"

namespace {
using namespace tarn_wick::modbus;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// A made-up outcome of the request's own kind, as the forwarding service would give it.
Outcome outcome_for(const RequestBody& body) {
    if (auto* read = std::get_if<ReadHoldingRequest>(&body)) {
        return ReadHoldingResponse{std::vector<std::uint16_t>(read->quantity, 0xBEEF)};
    }
    if (auto* write = std::get_if<WriteSingleRequest>(&body))
        return WriteSingleResponse{write->address, write->value};
    if (auto* write = std::get_if<WriteMultipleRequest>(&body)) {
        return WriteMultipleResponse{write->address,
                                     static_cast<std::uint16_t>(write->values.size())};
    }
    if (auto* invalid = std::get_if<InvalidRequest>(&body)) return invalid->code;
    return ExceptionCode::IllegalFunction;
}

void check_frame(std::span<const std::uint8_t> frame) {
    check(frame.size() >= 4 && crc_matches(frame));
    const RequestLength length = request_length(frame);
    check(length.kind == RequestLength::Kind::Unknown
              ? frame.size() <= max_rtu_frame
              : length == RequestLength{RequestLength::Kind::Known, frame.size()});
    const Request request = decode_request(frame);
    check(request.unit == frame[0] && function_code(request.body) == frame[1]);
    if (auto* read = std::get_if<ReadHoldingRequest>(&request.body)) {
        check(read->quantity >= 1 && read->quantity <= max_read_registers);
    }
    if (auto* write = std::get_if<WriteMultipleRequest>(&request.body)) {
        check(!write->values.empty() && write->values.size() <= max_write_registers);
    }
    const auto response = encode_response(request.unit, frame[1], outcome_for(request.body));
    check(response.size() <= max_rtu_frame && crc_matches(response));
}
}  // namespace

// Each control byte either feeds the next (byte & 0x3F) bytes or reports a silence.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RtuFramer framer;
    const std::span<const std::uint8_t> input(data, size);
    for (std::size_t at = 0; at < input.size();) {
        const std::uint8_t control = input[at++];
        switch (control >> 6) {
            case 2:
                framer.on_silence(Silence::InterFrame);
                break;
            case 3:
                framer.on_silence(Silence::Abandon);
                break;
            default: {
                const std::size_t bytes = std::min<std::size_t>(control & 0x3F, input.size() - at);
                framer.feed(input.subspan(at, bytes));
                at += bytes;
            }
        }
        while (auto frame = framer.next_frame()) check_frame(*frame);
    }
    framer.on_silence(Silence::InterFrame);
    framer.on_silence(Silence::Abandon);
    while (auto frame = framer.next_frame()) check_frame(*frame);
    check(!framer.holds_partial());
    return 0;
}

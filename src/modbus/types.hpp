#pragma once
// Modbus requests and their outcomes, as the RTU codec decodes and encodes them and the
// forwarding service answers them.

#include <cstdint>
#include <variant>
#include <vector>

namespace tarn_wick::modbus {

namespace function {
inline constexpr std::uint8_t read_holding_registers = 0x03;
inline constexpr std::uint8_t write_single_register = 0x06;
inline constexpr std::uint8_t write_multiple_registers = 0x10;
}  // namespace function

// A protocol data unit as it travels between master, gateway and device, unchanged: the function
// code first, then its data. Never empty.
using Pdu = std::vector<std::uint8_t>;

enum class ExceptionCode : std::uint8_t {
    IllegalFunction = 0x01,
    IllegalDataAddress = 0x02,
    IllegalDataValue = 0x03,
    ServerDeviceFailure = 0x04,
    // A device's own code may be any byte; these two are the ones a gateway gives of itself.
    GatewayPathUnavailable = 0x0A,
    GatewayTargetFailedToRespond = 0x0B,
};

struct ReadHoldingRequest {
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    bool operator==(const ReadHoldingRequest&) const = default;
};

struct WriteSingleRequest {
    std::uint16_t address = 0;
    std::uint16_t value = 0;
    bool operator==(const WriteSingleRequest&) const = default;
};

struct WriteMultipleRequest {
    std::uint16_t address = 0;
    std::vector<std::uint16_t> values;
    bool operator==(const WriteMultipleRequest&) const = default;
};

// Any other function, kept raw: forwarded as it came, or refused.
struct OtherRequest {
    std::uint8_t function = 0;
    std::vector<std::uint8_t> data;  // the PDU after the function code
    bool operator==(const OtherRequest&) const = default;
};

// A request for a performed function whose fields contradict each other; once its unit address
// has been checked it is answered with `code`, never performed.
struct InvalidRequest {
    std::uint8_t function = 0;
    ExceptionCode code = ExceptionCode::IllegalDataValue;
    bool operator==(const InvalidRequest&) const = default;
};

using RequestBody = std::variant<ReadHoldingRequest, WriteSingleRequest, WriteMultipleRequest,
                                 OtherRequest, InvalidRequest>;

struct Request {
    std::uint8_t unit = 0;
    RequestBody body;
    bool operator==(const Request&) const = default;
};

std::uint8_t function_code(const RequestBody& body);

struct ReadHoldingResponse {
    std::vector<std::uint16_t> values;
    bool operator==(const ReadHoldingResponse&) const = default;
};

struct WriteSingleResponse {
    std::uint16_t address = 0;
    std::uint16_t value = 0;
    bool operator==(const WriteSingleResponse&) const = default;
};

struct WriteMultipleResponse {
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    bool operator==(const WriteMultipleResponse&) const = default;
};

// The device's own answer to a forwarded request, its PDU as it came.
struct PassedAnswer {
    Pdu pdu;
    bool operator==(const PassedAnswer&) const = default;
};

// Nothing goes back on the line: the request was for another unit on a shared bus, or a
// broadcast.
struct NoAnswer {
    bool operator==(const NoAnswer&) const = default;
};

using Outcome = std::variant<ReadHoldingResponse, WriteSingleResponse, WriteMultipleResponse,
                             PassedAnswer, ExceptionCode, NoAnswer>;

}  // namespace tarn_wick::modbus

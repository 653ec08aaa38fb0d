#include "gateway/forwarding_service.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/logging.hpp"
#include "config/upstream_host.hpp"
#include "modbus/function_names.hpp"
#include "modbus/mbap.hpp"
#include "upstream/operations.hpp"

namespace tarn_wick {

namespace {

using modbus::ExceptionCode;
using modbus::Outcome;
using modbus::Pdu;

constexpr std::uint8_t broadcast_unit = 0;

Pdu pdu_of(const modbus::OtherRequest& request) {
    Pdu pdu(1 + request.data.size());
    pdu[0] = request.function;
    std::copy(request.data.begin(), request.data.end(), pdu.begin() + 1);
    return pdu;
}
template <class Body>
Pdu pdu_of(const Body& request) {
    return modbus::request_pdu(request);
}

// The answer to a performed request: a read gives the values the device sent, a write echoes the
// request itself (which the device's answer was checked to repeat), any other function the
// device's own answer.
Outcome outcome_of(const modbus::ReadHoldingRequest&, const Pdu& answer) {
    return modbus::ReadHoldingResponse{modbus::register_values(answer)};
}
Outcome outcome_of(const modbus::WriteSingleRequest& request, const Pdu&) {
    return modbus::WriteSingleResponse{request.address, request.value};
}
Outcome outcome_of(const modbus::WriteMultipleRequest& request, const Pdu&) {
    return modbus::WriteMultipleResponse{request.address,
                                         static_cast<std::uint16_t>(request.values.size())};
}
Outcome outcome_of(const modbus::OtherRequest&, Pdu answer) {
    return modbus::PassedAnswer{std::move(answer)};
}

// 0x02 for every failure, unless the client asked for the codes a gateway gives: the device's
// own code unchanged, 0x0A when no connection could be opened, 0x0B when an open connection
// brought no valid answer.
ExceptionCode failure_answer(const UpstreamFailure& failure, bool gateway_exceptions) {
    if (!gateway_exceptions) return ExceptionCode::IllegalDataAddress;
    if (failure.device_exception) return static_cast<ExceptionCode>(*failure.device_exception);
    return failure.step == UpstreamStep::exchange ? ExceptionCode::GatewayTargetFailedToRespond
                                                  : ExceptionCode::GatewayPathUnavailable;
}

// Only a forwarded request reads the upstream settings, afresh each time.
template <class Body>
Outcome perform(const ConfigCell& config, EndpointCounters& counters, std::uint8_t unit,
                const Body& request, KeptConnection* kept) {
    auto client = upstream_tcp_client(config, logs::main());
    if (!client) return ExceptionCode::ServerDeviceFailure;
    const UpstreamTarget target{std::move(client->host), unit_sent(client->upstream_unit, unit),
                                client->response_timeout_ms};
    auto answer = kept != nullptr ? upstream_exchange(target, pdu_of(request), *kept)
                                  : upstream_exchange(target, pdu_of(request));
    if (!answer) {
        if constexpr (std::is_same_v<Body, modbus::WriteSingleRequest>)
            logs::main().error(upstream_failure_text);
        add_to(counters.upstream_failures);
        return failure_answer(answer.error(), client->gateway_exceptions);
    }
    return outcome_of(request, std::move(*answer));
}

}  // namespace

Outcome ForwardingService::call(modbus::Request request) const {
    return answer_request(request, nullptr);
}

Outcome ForwardingService::call(modbus::Request request, KeptConnection& kept) const {
    return answer_request(request, &kept);
}

Outcome ForwardingService::answer_request(modbus::Request& request, KeptConnection* kept) const {
    if (unit_.other_units == OtherUnits::silent) {
        // On a shared bus another slave answers for its own address, and nobody for a broadcast.
        if (request.unit == broadcast_unit) {
            perform_broadcast(request.body, kept);
            return modbus::NoAnswer{};
        }
        if (request.unit != unit_.id) return modbus::NoAnswer{};
    }
    if (request.unit != unit_.id) return ExceptionCode::IllegalFunction;
    return answer(request.unit, request.body, kept);
}

// Codes 128 and above are exception answers' own, never requests.
bool ForwardingService::forwards(std::uint8_t function) const {
    return function < unit_.functions.size() && unit_.functions.test(function);
}

Outcome ForwardingService::answer(std::uint8_t unit, modbus::RequestBody& body,
                                  KeptConnection* kept) const {
    if (!forwards(modbus::function_code(body))) return ExceptionCode::IllegalFunction;
    return std::visit(
        [&]<class Body>(const Body& request) -> Outcome {
            if constexpr (std::is_same_v<Body, modbus::InvalidRequest>)
                return request.code;
            else
                return perform(*config_, *counters_, unit, request, kept);
        },
        body);
}

// Every slave performs a broadcast write; any other broadcast has no one to answer it, so it is
// dropped.
void ForwardingService::perform_broadcast(modbus::RequestBody& body, KeptConnection* kept) const {
    if (modbus::broadcast_write(modbus::function_code(body))) answer(broadcast_unit, body, kept);
}

}  // namespace tarn_wick

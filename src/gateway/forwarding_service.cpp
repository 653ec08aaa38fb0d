#include "gateway/forwarding_service.hpp"

#include <spdlog/logger.h>

#include <type_traits>
#include <utility>

#include "base/logging.hpp"
#include "config/upstream_host.hpp"
#include "gateway/failure_answer.hpp"
#include "upstream/operations.hpp"

namespace tarn_wick {

namespace {

using modbus::ExceptionCode;
using modbus::Outcome;

constexpr std::uint8_t broadcast_unit = 0;

// The answer to a performed request before the device has answered: a write echoes the request
// itself, a read waits for its values.
Outcome echo_of(const modbus::ReadHoldingRequest&) {
    return modbus::ReadHoldingResponse{};
}
Outcome echo_of(const modbus::WriteSingleRequest& request) {
    return modbus::WriteSingleResponse{request.address, request.value};
}
Outcome echo_of(const modbus::WriteMultipleRequest& request) {
    return modbus::WriteMultipleResponse{request.address,
                                         static_cast<std::uint16_t>(request.values.size())};
}

// Only a supported request reads the upstream settings, afresh each time.
template <class Body>
Outcome perform(const ConfigCell& config, EndpointCounters& counters, std::uint8_t unit,
                Body request, KeptConnection* kept) {
    auto client = upstream_tcp_client(config, logs::main());
    if (!client) return ExceptionCode::ServerDeviceFailure;
    const UpstreamTarget target{std::move(client->host), unit_sent(client->upstream_unit, unit),
                                client->response_timeout_ms};
    Outcome outcome = echo_of(request);  // before a write's values move to the worker
    auto values = kept != nullptr ? upstream_exchange(target, request, *kept)
                                  : upstream_exchange(target, std::move(request));
    if (!values) {
        if constexpr (std::is_same_v<Body, modbus::WriteSingleRequest>)
            logs::main().error(upstream_failure_text);
        add_to(counters.upstream_failures);
        return failure_answer(values.error(), client->gateway_exceptions);
    }
    if (auto* read = std::get_if<modbus::ReadHoldingResponse>(&outcome))
        read->values = std::move(*values);
    return outcome;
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

Outcome ForwardingService::answer(std::uint8_t unit, modbus::RequestBody& body,
                                  KeptConnection* kept) const {
    return std::visit(
        [&]<class Body>(Body& request) -> Outcome {
            if constexpr (std::is_same_v<Body, modbus::OtherRequest>)
                return ExceptionCode::IllegalFunction;
            else if constexpr (std::is_same_v<Body, modbus::InvalidRequest>)
                return request.code;
            else
                return perform(*config_, *counters_, unit, std::move(request), kept);
        },
        body);
}

// Every slave performs a broadcast write; a broadcast read has no one to answer it, so it is
// dropped like any other broadcast.
void ForwardingService::perform_broadcast(modbus::RequestBody& body, KeptConnection* kept) const {
    if (std::holds_alternative<modbus::WriteSingleRequest>(body) ||
        std::holds_alternative<modbus::WriteMultipleRequest>(body))
        answer(broadcast_unit, body, kept);
}

}  // namespace tarn_wick

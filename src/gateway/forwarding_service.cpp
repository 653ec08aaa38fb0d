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

// Only a supported request reads the upstream settings, afresh each time; its exchange is counted
// in `upstream`.
std::variant<Outcome, UpstreamCall> upstream_call(const ConfigCell& config, std::uint8_t unit,
                                                  UpstreamRequest request, RequestArrival arrival,
                                                  UpstreamCounters& upstream) {
    auto client = upstream_tcp_client(config, logs::main());
    if (!client) return ExceptionCode::ServerDeviceFailure;
    return UpstreamCall{
        {std::move(client->host), unit_sent(client->upstream_unit, unit), &upstream},
        std::move(request),
        deadline_after(client->response_timeout_ms, arrival),
        client->gateway_exceptions};
}

// A routed unit's request goes to its device, with the device's own settings.
UpstreamCall routed_call(const DeviceRoute& route, std::uint8_t unit, UpstreamRequest request,
                         RequestArrival arrival) {
    RoutedDevice& device = *route.device;
    const ModbusTCPDevice& settings = device.settings;
    return {{settings.host, unit_sent(settings.upstream_unit, unit), &device.exchanges},
            std::move(request),
            deadline_after(settings.response_timeout_ms, arrival),
            device.gateway_exceptions,
            true,
            &route};
}

}  // namespace

Outcome ForwardingService::call(modbus::Request request, RequestArrival arrival) const {
    auto prepared = prepare(std::move(request), arrival);
    if (auto* call = std::get_if<UpstreamCall>(&prepared)) return perform(std::move(*call));
    return std::get<Outcome>(std::move(prepared));
}

std::variant<Outcome, UpstreamCall> ForwardingService::prepare(modbus::Request request,
                                                               RequestArrival arrival) const {
    const DeviceRoute* route = unit_.route_of(request.unit);
    const bool ours = request.unit == unit_.id || route != nullptr;
    if (unit_.other_units == OtherUnits::silent) {
        // On a shared bus another slave answers for its own address, and nobody for a broadcast.
        if (request.unit == broadcast_unit) return prepare_broadcast(request.body, arrival);
        if (!ours) return modbus::NoAnswer{};
    }
    if (!ours) return ExceptionCode::IllegalFunction;
    return prepare_body(request.unit, request.body, arrival, route);
}

std::variant<Outcome, UpstreamCall> ForwardingService::prepare_body(
    std::uint8_t unit, modbus::RequestBody& body, RequestArrival arrival,
    const DeviceRoute* route) const {
    return std::visit(
        [&]<class Body>(Body& request) -> std::variant<Outcome, UpstreamCall> {
            if constexpr (std::is_same_v<Body, modbus::OtherRequest>)
                return ExceptionCode::IllegalFunction;
            else if constexpr (std::is_same_v<Body, modbus::InvalidRequest>)
                return request.code;
            else if (route != nullptr)
                return routed_call(*route, unit, std::move(request), arrival);
            else
                return upstream_call(*config_, unit, std::move(request), arrival, *upstream_);
        },
        body);
}

// Every slave performs a broadcast write; a broadcast read has no one to answer it, so it is
// dropped like any other broadcast.
std::variant<Outcome, UpstreamCall> ForwardingService::prepare_broadcast(
    modbus::RequestBody& body, RequestArrival arrival) const {
    if (!std::holds_alternative<modbus::WriteSingleRequest>(body) &&
        !std::holds_alternative<modbus::WriteMultipleRequest>(body))
        return modbus::NoAnswer{};
    auto prepared = prepare_body(broadcast_unit, body, arrival, nullptr);
    auto* call = std::get_if<UpstreamCall>(&prepared);
    if (call == nullptr) return modbus::NoAnswer{};
    call->answered = false;
    return prepared;
}

Outcome ForwardingService::perform(UpstreamCall call) const {
    return perform_on(std::move(call), nullptr);
}

Outcome ForwardingService::perform(UpstreamCall call, KeptConnection& kept) const {
    return perform_on(std::move(call), &kept);
}

Outcome ForwardingService::perform_on(UpstreamCall call, KeptConnection* kept) const {
    // Taken before a write's values move to the worker.
    Outcome outcome =
        std::visit([](const auto& request) { return echo_of(request); }, call.request);
    const bool write_single = std::holds_alternative<modbus::WriteSingleRequest>(call.request);
    auto values = kept != nullptr
                      ? upstream_exchange(call.target, call.request, call.deadline, *kept)
                      : upstream_exchange(call.target, std::move(call.request), call.deadline);
    if (!values) {
        if (write_single) logs::main().error(upstream_failure_text);
        add_to(counters_->upstream_failures);
        if (call.route != nullptr) add_to(call.route->device->upstream_failures);
        outcome = failure_answer(values.error(), call.gateway_exceptions);
    } else if (auto* read = std::get_if<modbus::ReadHoldingResponse>(&outcome)) {
        read->values = std::move(*values);
    }
    if (!call.answered) return modbus::NoAnswer{};
    return outcome;
}

Outcome ForwardingService::answer_at_deadline(const UpstreamCall& call) const {
    if (!call.answered) return modbus::NoAnswer{};
    return failure_answer(unsent_after_deadline(call.target.host), call.gateway_exceptions);
}

}  // namespace tarn_wick

#include "gateway/forwarding_service.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "base/logging.hpp"
#include "config/upstream_host.hpp"
#include "gateway/failure_answer.hpp"
#include "modbus/function_names.hpp"
#include "modbus/mbap.hpp"
#include "modbus/words.hpp"
#include "upstream/operations.hpp"

namespace tarn_wick {

namespace {

using modbus::ExceptionCode;
using modbus::Outcome;
using modbus::Pdu;
using modbus::word_at;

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

// The answer to a performed request, from the device's answer checked against it: a read gives
// the values the device sent, a write its echo (the request's own address and value or
// quantity), any other function the device's PDU as it came.
Outcome outcome_of(Pdu answer) {
    switch (answer[0]) {
        case modbus::function::read_holding_registers:
            return modbus::ReadHoldingResponse{modbus::register_values(answer)};
        case modbus::function::write_single_register:
            return modbus::WriteSingleResponse{word_at(answer, 1), word_at(answer, 3)};
        case modbus::function::write_multiple_registers:
            return modbus::WriteMultipleResponse{word_at(answer, 1), word_at(answer, 3)};
        default:
            return modbus::PassedAnswer{std::move(answer)};
    }
}

// Only a forwarded request reads the upstream settings, afresh each time; its exchange is counted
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
    if (auto* call = std::get_if<UpstreamCall>(&prepared)) {
        asio::io_context worker_context(1);
        return perform(std::move(*call), worker_context);
    }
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

// Codes 128 and above are exception answers' own, never requests.
bool ForwardingService::forwards(std::uint8_t function) const {
    return function < unit_.functions.size() && unit_.functions.test(function);
}

std::variant<Outcome, UpstreamCall> ForwardingService::prepare_body(
    std::uint8_t unit, modbus::RequestBody& body, RequestArrival arrival,
    const DeviceRoute* route) const {
    if (!forwards(modbus::function_code(body))) return ExceptionCode::IllegalFunction;
    return std::visit(
        [&]<class Body>(const Body& request) -> std::variant<Outcome, UpstreamCall> {
            if constexpr (std::is_same_v<Body, modbus::InvalidRequest>)
                return request.code;
            else if (route != nullptr)
                return routed_call(*route, unit, pdu_of(request), arrival);
            else
                return upstream_call(*config_, unit, pdu_of(request), arrival, *upstream_);
        },
        body);
}

// Every slave performs a broadcast write; any other broadcast has no one to answer it, so it is
// dropped.
std::variant<Outcome, UpstreamCall> ForwardingService::prepare_broadcast(
    modbus::RequestBody& body, RequestArrival arrival) const {
    if (!modbus::broadcast_write(modbus::function_code(body))) return modbus::NoAnswer{};
    auto prepared = prepare_body(broadcast_unit, body, arrival, nullptr);
    auto* call = std::get_if<UpstreamCall>(&prepared);
    if (call == nullptr) return modbus::NoAnswer{};
    call->answered = false;
    return prepared;
}

Outcome ForwardingService::perform(UpstreamCall call, asio::io_context& worker_context) const {
    auto answer = upstream_exchange(call.target, call.request, call.deadline, worker_context);
    return answer_of(call, std::move(answer));
}

asio::awaitable<Outcome> ForwardingService::perform(UpstreamCall call,
                                                    SharedConnection& shared) const {
    auto answer = co_await upstream_exchange(call.target, call.request, call.deadline, shared);
    co_return answer_of(call, std::move(answer));
}

Outcome ForwardingService::answer_of(const UpstreamCall& call, UpstreamOutcome answer) const {
    if (!answer) {
        if (call.request[0] == modbus::function::write_single_register)
            logs::main().error(upstream_failure_text);
        add_to(counters_->upstream_failures);
        if (call.route != nullptr) add_to(call.route->device->upstream_failures);
    }
    if (!call.answered) return modbus::NoAnswer{};
    if (!answer) return failure_answer(answer.error(), call.gateway_exceptions);
    return outcome_of(std::move(*answer));
}

}  // namespace tarn_wick

#include "gateway/forwarding_service.hpp"

#include <spdlog/logger.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/logging.hpp"
#include "base/worker_thread.hpp"
#include "config/upstream_host.hpp"
#include "upstream/failure_text.hpp"
#include "upstream/operations.hpp"

namespace tarn_wick {

namespace {

using modbus::ExceptionCode;
using modbus::Outcome;

// Runs `work`, the upstream operation, on a worker of its own that owns the host text and the
// request's fields, and answers with `respond(result)`; nothing when the worker ended abnormally,
// after `on_failure` (if any) has run.
template <class Work, class Respond>
std::optional<Outcome> forward_on_worker(Work work, Respond respond,
                                         void (*on_failure)() = nullptr) {
    auto result = run_worker(std::move(work));
    if (!result) {
        if (on_failure != nullptr) on_failure();
        return std::nullopt;
    }
    return respond(std::move(*result));
}

std::optional<Outcome> forward(std::string host, modbus::ReadHoldingRequest request) {
    return forward_on_worker(
        [host = std::move(host), request]() mutable {
            return upstream_read_holding(std::move(host), request.address, request.quantity);
        },
        [](std::vector<std::uint16_t> values) {
            return modbus::ReadHoldingResponse{std::move(values)};
        });
}

std::optional<Outcome> forward(std::string host, modbus::WriteSingleRequest request) {
    return forward_on_worker(
        [host = std::move(host), request]() mutable {
            upstream_write_single(std::move(host), request.address, request.value);
        },
        [request](std::monostate) {
            return modbus::WriteSingleResponse{request.address, request.value};
        },
        [] { logs::main().error(upstream_failure_text); });
}

std::optional<Outcome> forward(std::string host, modbus::WriteMultipleRequest request) {
    // The quantity is taken before the list moves to the worker.
    const modbus::WriteMultipleResponse echo{request.address,
                                             static_cast<std::uint16_t>(request.values.size())};
    return forward_on_worker(
        [host = std::move(host), address = request.address,
         values = std::move(request.values)]() mutable {
            upstream_write_multiple(std::move(host), address, std::move(values));
        },
        [echo](std::monostate) { return echo; });
}

// Only a supported request reads the upstream settings, afresh each time. A failed upstream
// exchange is answered with 0x02.
template <class Body>
Outcome perform(const ConfigCell& config, EndpointCounters& counters, Body request) {
    auto host = upstream_tcp_host(config, logs::main());
    if (!host) return ExceptionCode::ServerDeviceFailure;
    auto outcome = forward(std::move(*host), std::move(request));
    if (outcome) return std::move(*outcome);
    add_to(counters.upstream_failures);
    return ExceptionCode::IllegalDataAddress;
}

}  // namespace

Outcome ForwardingService::call(modbus::Request request) const {
    if (request.unit != id_) return ExceptionCode::IllegalFunction;
    return std::visit(
        [&]<class Body>(Body& body) -> Outcome {
            if constexpr (std::is_same_v<Body, modbus::OtherRequest>)
                return ExceptionCode::IllegalFunction;
            else if constexpr (std::is_same_v<Body, modbus::InvalidRequest>)
                return body.code;
            else
                return perform(*config_, *counters_, std::move(body));
        },
        request.body);
}

}  // namespace tarn_wick

#include "gateway/forwarding_service.hpp"

#include <spdlog/logger.h>

#include <string>
#include <type_traits>
#include <utility>

#include "base/logging.hpp"
#include "base/worker_thread.hpp"
#include "upstream/failure_text.hpp"
#include "upstream/operations.hpp"

namespace tarn_wick {

namespace {

using modbus::ExceptionCode;
using modbus::Outcome;

// Each forward runs its upstream operation on a worker of its own, which owns the host text and
// the request's fields; a worker that ended abnormally is answered with 0x02.

Outcome forward(std::string host, modbus::ReadHoldingRequest request) {
    auto values = run_worker([host = std::move(host), request]() mutable {
        return upstream_read_holding(std::move(host), request.address, request.quantity);
    });
    if (!values) return ExceptionCode::IllegalDataAddress;
    return modbus::ReadHoldingResponse{std::move(*values)};
}

Outcome forward(std::string host, modbus::WriteSingleRequest request) {
    const auto done = run_worker([host = std::move(host), request]() mutable {
        upstream_write_single(std::move(host), request.address, request.value);
    });
    if (!done) {
        logs::main().error(upstream_failure_text);
        return ExceptionCode::IllegalDataAddress;
    }
    return modbus::WriteSingleResponse{request.address, request.value};
}

Outcome forward(std::string host, modbus::WriteMultipleRequest request) {
    // The quantity is taken before the list moves to the worker.
    const auto quantity = static_cast<std::uint16_t>(request.values.size());
    const auto done = run_worker([host = std::move(host), address = request.address,
                                  values = std::move(request.values)]() mutable {
        upstream_write_multiple(std::move(host), address, std::move(values));
    });
    if (!done) return ExceptionCode::IllegalDataAddress;
    return modbus::WriteMultipleResponse{request.address, quantity};
}

// Only a supported request reads the upstream settings, afresh each time.
template <class Body>
Outcome perform(const ConfigCell& config, Body request) {
    const ClientCfg client = get_client(config);
    const auto* tcp = std::get_if<ModbusTCPClient>(&client);
    if (tcp == nullptr) {
        logs::main().error("Modbus-RTU client, not implemented yet!");
        return ExceptionCode::ServerDeviceFailure;
    }
    return forward(tcp->host, std::move(request));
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
                return perform(*config_, std::move(body));
        },
        request.body);
}

}  // namespace tarn_wick

#pragma once
// Decides the answer to each request of one serial endpoint and performs the ones its line
// forwards on the upstream device.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

#include "config/config_cell.hpp"
#include "gateway/endpoint_counters.hpp"
#include "gateway/unit_routes.hpp"
#include "modbus/types.hpp"
#include "upstream/shared_connection.hpp"
#include "upstream/upstream_counters.hpp"
#include "upstream/upstream_target.hpp"

namespace tarn_wick {

// The unit address a line answers for, the units it routes to other devices (none: only its
// own), what it does with the others, and the function codes it forwards (every other code is
// answered with 0x01).
struct ServedUnit {
    ServedUnit(std::uint8_t id, OtherUnits other_units = OtherUnits::answer,
               std::shared_ptr<const UnitRoutes> routes = nullptr,
               FunctionSet functions = default_functions)
        : id(id), other_units(other_units), routes(std::move(routes)), functions(functions) {}

    const DeviceRoute* route_of(std::uint8_t unit) const {
        return routes ? routes->find(unit) : nullptr;
    }

    std::uint8_t id;
    OtherUnits other_units;
    std::shared_ptr<const UnitRoutes> routes;
    FunctionSet functions;
};

// The moment a request came: the last byte of its frame read. Its time limit counts from here.
using RequestArrival = std::chrono::steady_clock::time_point;

// A request that goes to the upstream device, with all that its answer needs, read from the
// settings when it came.
struct UpstreamCall {
    UpstreamTarget target;
    UpstreamRequest request;
    UpstreamDeadline deadline;
    bool gateway_exceptions = false;
    bool answered = true;                // false for a broadcast write: performed, never answered
    const DeviceRoute* route = nullptr;  // a routed unit's device; none: the client
};

class ForwardingService {
  public:
    explicit ForwardingService(
        ServedUnit unit, const ConfigCell& config = CONFIG,
        std::shared_ptr<EndpointCounters> counters = std::make_shared<EndpointCounters>(),
        std::shared_ptr<UpstreamCounters> upstream = std::make_shared<UpstreamCounters>())
        : unit_(unit),
          config_(&config),
          counters_(std::move(counters)),
          upstream_(std::move(upstream)) {}

    // The answer to a request that came at `arrival`; one for the device is performed on a new
    // connection, blocking for the whole exchange. Throws std::system_error "failed to spawn
    // thread" when no worker thread can be created; every other failure is an exception outcome.
    modbus::Outcome call(modbus::Request request,
                         RequestArrival arrival = std::chrono::steady_clock::now()) const;

    // What a request needs: its answer at once, when the device has no part in it (another unit,
    // a function not performed, an invalid request, a dropped broadcast), or the call that the
    // device must answer.
    std::variant<modbus::Outcome, UpstreamCall> prepare(modbus::Request request,
                                                        RequestArrival arrival) const;

    // The answer to `call`, made on a new connection by a worker thread that runs it on
    // `worker_context` (lent to it alone: see upstream_exchange), blocking for the whole
    // exchange. Throws as `call` does.
    modbus::Outcome perform(UpstreamCall call, asio::io_context& worker_context) const;

    // The answer to `call`, made on `shared`'s kept connection after the exchanges that came
    // before it, while the awaiting task holds no thread; given by the call's deadline at the
    // latest. A call whose deadline passes before its turn is never sent.
    asio::awaitable<modbus::Outcome> perform(UpstreamCall call, SharedConnection& shared) const;

    // The counters of the endpoint this service answers for; it adds the upstream failures.
    EndpointCounters& counters() const { return *counters_; }

  private:
    // The answer from the exchange's outcome, counted.
    modbus::Outcome answer_of(const UpstreamCall& call, UpstreamOutcome answer) const;
    // `route` null: for the client.
    std::variant<modbus::Outcome, UpstreamCall> prepare_body(std::uint8_t unit,
                                                             modbus::RequestBody& body,
                                                             RequestArrival arrival,
                                                             const DeviceRoute* route) const;
    std::variant<modbus::Outcome, UpstreamCall> prepare_broadcast(modbus::RequestBody& body,
                                                                  RequestArrival arrival) const;
    bool forwards(std::uint8_t function) const;

    ServedUnit unit_;
    const ConfigCell* config_;
    std::shared_ptr<EndpointCounters> counters_;
    std::shared_ptr<UpstreamCounters> upstream_;  // the device's, which its exchanges go to
};

}  // namespace tarn_wick

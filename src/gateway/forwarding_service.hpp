#pragma once
// Decides the answer to each request of one serial endpoint and performs the ones its line
// forwards on the upstream device.

#include <cstdint>
#include <memory>

#include "config/config_cell.hpp"
#include "gateway/endpoint_counters.hpp"
#include "modbus/types.hpp"
#include "upstream/exchange_lane.hpp"
#include "upstream/kept_connection.hpp"

namespace tarn_wick {

// The unit address a line answers for, what it does with the others, and the function codes it
// forwards.
struct ServedUnit {
    ServedUnit(std::uint8_t id, OtherUnits other_units = OtherUnits::answer,
               FunctionSet functions = default_functions)
        : id(id), other_units(other_units), functions(functions) {}
    std::uint8_t id;
    OtherUnits other_units;
    FunctionSet functions;
};

class ForwardingService {
  public:
    explicit ForwardingService(
        ServedUnit unit, const ConfigCell& config = CONFIG,
        std::shared_ptr<EndpointCounters> counters = std::make_shared<EndpointCounters>())
        : unit_(unit), config_(&config), counters_(std::move(counters)) {}

    // Blocks for the whole upstream exchange. Throws std::system_error "failed to spawn thread"
    // when no worker thread can be created; every other failure is an exception outcome.
    modbus::Outcome call(modbus::Request request) const;

    // The same on `kept` in place of a new connection, on the calling thread, which is the one
    // that uses `kept`.
    modbus::Outcome call(modbus::Request request, KeptConnection& kept) const;

    // The counters of the endpoint this service answers for; it adds the upstream failures.
    EndpointCounters& counters() const { return *counters_; }

  private:
    // `kept` null: a new connection for each request.
    modbus::Outcome answer_request(modbus::Request& request, KeptConnection* kept) const;
    modbus::Outcome answer(std::uint8_t unit, modbus::RequestBody& body,
                           KeptConnection* kept) const;
    bool forwards(std::uint8_t function) const;
    void perform_broadcast(modbus::RequestBody& body, KeptConnection* kept) const;

    ServedUnit unit_;
    const ConfigCell* config_;
    std::shared_ptr<EndpointCounters> counters_;
};

}  // namespace tarn_wick
